#ifndef BASE_REDACT_H
#define BASE_REDACT_H

#include <string>

// The command line with credentials hidden: the user:password@ part of URLs
// and the values of signed-URL parameters (signatures, credentials, tokens)
// become "REDACTED". Used wherever a command line is printed or stored
// (log, @PG and VCF headers).
std::string redact_command_line(const std::string& commandLine);

#endif
