#ifndef READDATA_S3FILE_S3FILE_H
#define READDATA_S3FILE_S3FILE_H

#include "base/AWSAuth.h"
#include "readdata/s3file/HTTPFile.h"

// An S3 object named s3://bucket/key, read as an HTTPFile whose requests
// its own AWSAuth signs with the process-wide credentials. Raises the
// credentials' RuntimeError when there are none.
class S3File : public HTTPFile {
public:
    S3File(const char* url, const char* mode);
    // On another client and credentials record (tests); neither is owned.
    S3File(const char* url, const char* mode, HTTPClient* client, AwsCredentials* credentials);
    ~S3File() override;

    // Keeps the region a redirect taught this file.
    IOHandle* dup(const char* path = nullptr) override;

    const AWSAuth& signer() const { return signer_; }

private:
    S3File(const S3File& other);

    AWSAuth signer_;
};

#endif
