#ifndef BASE_OPENSSLFUNCTIONS_H
#define BASE_OPENSSLFUNCTIONS_H

// OpenSSL is loaded from its shared libraries the first time one of its
// functions is called, not at every start: linked in, its tables were most
// of the pages relocated before main, in runs that never digest or connect.
// OpenSSLFunctions.cpp defines each function the library code calls as a
// forwarder to the loaded one; code that calls others defines its own with
// QUANDREL_OPENSSL_FORWARD.

enum class OpenSSLLibrary { kCrypto, kSsl };

// The function `name` of the loaded library (loaded on the first call).
// Throws RuntimeError when the library or the function cannot be loaded.
void* openssl_function(OpenSSLLibrary library, const char* name);

// Defines `ret name params` (declared by the OpenSSL headers) as a call of
// the loaded function with `args`.
#define QUANDREL_OPENSSL_FORWARD(library, ret, name, params, args)                                      \
    extern "C" ret name params {                                                                       \
        static const auto real =                                                                        \
            reinterpret_cast<decltype(&name)>(openssl_function(OpenSSLLibrary::library, #name));        \
        return real args;                                                                               \
    }

#endif
