#include "base/CrashHandler.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <mutex>
#include <unwind.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

char g_info[1024];
const char* g_info_ptr = nullptr;
std::once_flag g_info_once;
std::atomic<bool> g_crashing{false};

void append(char* buf, size_t cap, size_t& len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* buf, size_t cap, size_t& len, const char* fmt, ...) {
    if (len >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = (size_t)n < cap - len ? len + n : cap - 1;
}

void build_info() {
    struct utsname u;
    if (uname(&u) != 0) return;
    size_t len = 0;
    append(g_info, sizeof(g_info), len, "OS: %s %s %s %s\n", u.sysname, u.release, u.version, u.machine);
#if defined(__x86_64__) || defined(__i386__)
    // Each cpuid may trap to the hypervisor: every leaf is asked once, with
    // no probe of the highest leaf before each (__get_cpuid adds one a call).
    unsigned a = 0, b = 0, c = 0, d = 0;
    {
        __cpuid(0, a, b, c, d);
        char vendor[13];
        memcpy(vendor, &b, 4);
        memcpy(vendor + 4, &d, 4);
        memcpy(vendor + 8, &c, 4);
        vendor[12] = 0;
        const unsigned maxLeaf = a;
        unsigned sig = 0, f1c = 0, f1d = 0, f7b = 0, f7c = 0;
        if (maxLeaf >= 1) {
            __cpuid(1, a, b, c, d);
            sig = a;
            f1c = c;
            f1d = d;
        }
        if (maxLeaf >= 7) {
            __cpuid_count(7, 0, a, b, c, d);
            f7b = b;
            f7c = c;
        }
        append(g_info, sizeof(g_info), len,
               "CPU: %s signature 0x%08x features 0x%08x 0x%08x 0x%08x 0x%08x\n", vendor, sig, f1d,
               f1c, f7b, f7c);
        char brand[49] = {0};
        __cpuid(0x80000000, a, b, c, d);
        if (a >= 0x80000004) {
            for (unsigned i = 0; i < 3; ++i) {
                __cpuid(0x80000002 + i, a, b, c, d);
                memcpy(brand + 16 * i, &a, 4);
                memcpy(brand + 16 * i + 4, &b, 4);
                memcpy(brand + 16 * i + 8, &c, 4);
                memcpy(brand + 16 * i + 12, &d, 4);
            }
        }
        const char* p = brand;
        while (*p == ' ') ++p;
        for (size_t e = strlen(brand); e > 0 && brand[e - 1] == ' '; --e) brand[e - 1] = 0;
        if (*p) append(g_info, sizeof(g_info), len, "CPU brand: %s\n", p);
    }
#endif
    // A cut line would lack its newline: end on the last whole one.
    if (len && g_info[len - 1] != '\n') {
        char* nl = strrchr(g_info, '\n');
        if (!nl) return;
        nl[1] = 0;
    }
    g_info_ptr = g_info;
}

// Only write(2) below: the handler may run with the heap or stdio broken.
void say(const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGSEGV: return "SIGSEGV";
        default: return "signal";
    }
}

struct Frames {
    void** at;
    int size;
    int count;  // -1 while in collect_frames' own frame
    _Unwind_Word cfa;
};

_Unwind_Reason_Code add_frame(struct _Unwind_Context* ctx, void* arg) {
    Frames& f = *static_cast<Frames*>(arg);
    if (f.count >= 0) {
        f.at[f.count] = (void*)_Unwind_GetIP(ctx);
        const _Unwind_Word cfa = _Unwind_GetCFA(ctx);
        // No progress: the unwinder is going round in circles.
        if (f.count > 0 && f.at[f.count - 1] == f.at[f.count] && cfa == f.cfa) return _URC_END_OF_STACK;
        f.cfa = cfa;
    }
    return ++f.count == f.size ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The frames above this one, as backtrace() lists them, but from the
// unwinder linked in: backtrace() loads a shared one on first use, which
// would have to happen at every start to keep the handler safe.
__attribute__((noinline)) int collect_frames(void** at, int size) {
    Frames f{at, size, -1, 0};
    _Unwind_Backtrace(add_frame, &f);
    // The outermost frame has no return address.
    if (f.count > 1 && at[f.count - 1] == nullptr) --f.count;
    return f.count > 0 ? f.count : 0;
}

void crash_handler(int sig) {
    if (!g_crashing.exchange(true)) {
        char num[16];
        int i = sizeof(num) - 1, v = sig;
        num[i] = 0;
        do {
            num[--i] = (char)('0' + v % 10);
            v /= 10;
        } while (v && i > 0);
        say("Crash report: caught signal ");
        say(num + i);
        say(" (");
        say(signal_name(sig));
        say(")\n");
        if (g_info_ptr) say(g_info_ptr);
        say("Backtrace:\n");
        void* frames[64];
        int n = collect_frames(frames, 64);
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
    }
    // The default action ends the process with this signal.
    signal(sig, SIG_DFL);
    raise(sig);
}

void terminate_handler() {
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            fprintf(stderr, "Terminated by an uncaught exception: %s\n", ex.what());
        } catch (...) {
            fprintf(stderr, "Terminated by an uncaught exception of unknown type\n");
        }
    } else {
        fprintf(stderr, "Terminated without an active exception\n");
    }
    fflush(stderr);
    std::abort();
}

char g_altstack[64 * 1024];

}  // namespace

const char* cpu_os_info() {
    std::call_once(g_info_once, build_info);
    return g_info_ptr;
}

void install_crash_handlers() {
    cpu_os_info();  // built now, so the handler only reads it

    // A stack overflow still gets its report.
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = g_altstack;
    ss.ss_size = sizeof(g_altstack);
    sigaltstack(&ss, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = crash_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV}) sigaction(sig, &sa, nullptr);
    std::set_terminate(terminate_handler);
}
