/*
 * Binds an OSS signer to HTTPFile's reading code, one signer per file object.
 */
#include "readdata/s3file/OSSFile.h"

#include "base/http/HttpClient.h"

OSSFile::OSSFile(const char* url, const char* mode)
    : OSSFile(url, mode, &remote_client(), AliyunCredentials::instance()) {}

OSSFile::OSSFile(const char* url, const char* mode, HTTPClient* client, AliyunCredentials* credentials)
    : HTTPFile(client), signer_(credentials, "oss") {
    // Must precede openObject, which needs the authenticator in place.
    auth_ = &signer_;
    openObject(url, mode, "oss");
}

// Points auth_ at this copy's signer, as other may be destroyed first.
OSSFile::OSSFile(const OSSFile& other) : HTTPFile(other), signer_(other.signer_) { auth_ = &signer_; }

OSSFile::~OSSFile() {}

IOHandle* OSSFile::dup(const char*) { return new OSSFile(*this); }
