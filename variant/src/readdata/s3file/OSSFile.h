#ifndef READDATA_S3FILE_OSSFILE_H
#define READDATA_S3FILE_OSSFILE_H

#include "base/AliyunAuth.h"
#include "readdata/s3file/HTTPFile.h"

// An OSS object named oss://bucket/key, read as an HTTPFile whose requests
// its own AliyunAuth signs with the process-wide credentials. Raises the
// credentials' RuntimeError when there are none.
class OSSFile : public HTTPFile {
public:
    OSSFile(const char* url, const char* mode);
    // On another client and credentials record (tests); neither is owned.
    OSSFile(const char* url, const char* mode, HTTPClient* client, AliyunCredentials* credentials);
    ~OSSFile() override;

    IOHandle* dup(const char* path = nullptr) override;

private:
    OSSFile(const OSSFile& other);

    AliyunAuth signer_;
};

#endif
