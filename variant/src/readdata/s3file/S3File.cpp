/*
 * Reads S3 objects through HTTPFile, each file object signing with a signer of its own.
 */
#include "readdata/s3file/S3File.h"

#include "base/http/HttpClient.h"

S3File::S3File(const char* url, const char* mode) : S3File(url, mode, &remote_client(), AwsCredentials::instance()) {}

S3File::S3File(const char* url, const char* mode, HTTPClient* client, AwsCredentials* credentials)
    : HTTPFile(client), signer_(credentials, "s3") {
    auth_ = &signer_;
    openObject(url, mode, "s3");
}

// auth_ must follow the copied signer, or the duplicate would depend on other's lifetime.
S3File::S3File(const S3File& other) : HTTPFile(other), signer_(other.signer_) { auth_ = &signer_; }

S3File::~S3File() {}

IOHandle* S3File::dup(const char*) { return new S3File(*this); }
