#ifndef BASE_REDACT_H
#define BASE_REDACT_H

#include <string>

// The command line with credentials hidden: the user:password@ part of URLs
// and the values of signed-URL parameters (signatures, credentials, tokens)
// become "REDACTED". Used wherever a command line is printed or stored
// (log, @PG and VCF headers).
std::string redact_command_line(const std::string& commandLine);

// The redacted command line as a double-quoted header value: backslashes and
// quotes inside the arguments are escaped, so they cannot end the value.
std::string quoted_command_line(const std::string& commandLine);

#endif
