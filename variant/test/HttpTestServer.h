#ifndef TEST_HTTPTESTSERVER_H
#define TEST_HTTPTESTSERVER_H

// A scripted HTTP(S) server on 127.0.0.1 for the remote-input tests: every
// request is handed to the test's handler, whose raw answer bytes go back
// as they are (so malformed and unusual answers can be made), then the
// connection is kept, closed or left stalled as the handler asks. It also
// makes the test CA and server certificates with the openssl tool.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "TestUtil.h"

namespace httptest {

struct Request {
    std::string method, target, version;
    std::map<std::string, std::string> headers;  // names lower-cased
    int connection = 0;                           // serial of the connection, from 1
};

struct Reply {
    std::string bytes;
    bool close = false;  // close the connection after sending
    int stallMs = 0;     // wait this long before sending
};

// An answer with a status, headers in the given order and a body with its
// Content-Length (unless a header already names a length or chunking).
inline std::string answer(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          bool withLength = true, const std::string& version = "HTTP/1.1") {
    std::string s = version + " " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) s += h.first + ": " + h.second + "\r\n";
    if (withLength) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body;
}

// The answer a file server gives to HEAD and ranged GET of `data`.
inline Reply serveBytes(const Request& r, const std::string& data, const std::string& lastModified = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!lastModified.empty()) h.push_back({"Last-Modified", lastModified});
    if (r.method == "HEAD") {
        h.push_back({"Content-Length", std::to_string(data.size())});
        return {answer(200, "OK", "", h, false)};
    }
    auto range = r.headers.find("range");
    long long a = 0, b = (long long)data.size() - 1;
    if (range == r.headers.end()) return {answer(200, "OK", data, h)};
    if (sscanf(range->second.c_str(), "bytes=%lld-%lld", &a, &b) < 1) return {answer(416, "Bad Range", "")};
    if (b >= (long long)data.size()) b = (long long)data.size() - 1;
    h.push_back({"Content-Range",
                 "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(data.size())});
    return {answer(206, "Partial Content", data.substr(a, b - a + 1), h)};
}

// A socket listening on 127.0.0.1 at a port the system picks (put in
// `port`); throws when that fails.
inline int listenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("test server cannot listen");
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    return fd;
}

class Server {
public:
    typedef std::function<Reply(const Request&)> Handler;

    // Hands every connection's socket to the handler as it is (byte-level
    // peers such as proxies); the socket is closed when the handler returns.
    typedef std::function<void(int fd)> RawHandler;

    // tls: a server context (not owned) for https; null for plain http.
    explicit Server(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
        listen_ = listenLoopback(port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    explicit Server(RawHandler raw) : tls_(nullptr), raw_(std::move(raw)) {
        listen_ = listenLoopback(port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~Server() {
        stopping_ = true;
        shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
    }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    int connections() const { return connections_.load(); }
    // Server names the TLS clients asked for, in order.
    std::vector<std::string> serverNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

    int port = 0;

private:
    void acceptLoop() {
        while (!stopping_) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            int serial = ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd, serial] { serve(fd, serial); });
        }
    }

    void serve(int fd, int serial) {
        if (raw_) {
            raw_(fd);
            finish(fd, nullptr);
            return;
        }
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) <= 0) {
                finish(fd, ssl);
                return;
            }
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(name ? name : "");
        }
        std::string pending;
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                char buf[4096];
                int n = ssl ? SSL_read(ssl, buf, sizeof buf) : (int)::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    finish(fd, ssl);
                    return;
                }
                pending.append(buf, n);
            }
            Request r = parse(pending.substr(0, end));
            r.connection = serial;
            pending.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                log_.push_back(r);
            }
            Reply reply = handler_(r);
            if (reply.stallMs > 0) {
                // Waits in slices so that a stopping server is not held up.
                for (int waited = 0; waited < reply.stallMs && !stopping_; waited += 20)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            size_t off = 0;
            while (off < reply.bytes.size()) {
                int n = ssl ? SSL_write(ssl, reply.bytes.data() + off, (int)(reply.bytes.size() - off))
                            : (int)::send(fd, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += n;
            }
            if (reply.close || stopping_) {
                finish(fd, ssl);
                return;
            }
        }
    }

    void finish(int fd, SSL* ssl) {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        ::close(fd);
    }

    static Request parse(const std::string& head) {
        Request r;
        std::vector<std::string> ls = testutil::lines(head);
        if (ls.empty()) return r;
        std::string first = ls[0];
        if (!first.empty() && first.back() == '\r') first.pop_back();
        size_t a = first.find(' '), b = first.rfind(' ');
        r.method = first.substr(0, a);
        if (a != std::string::npos && b > a) {
            r.target = first.substr(a + 1, b - a - 1);
            r.version = first.substr(b + 1);
        }
        for (size_t i = 1; i < ls.size(); ++i) {
            std::string l = ls[i];
            if (!l.empty() && l.back() == '\r') l.pop_back();
            size_t c = l.find(':');
            if (c == std::string::npos) continue;
            std::string name = l.substr(0, c);
            for (char& ch : name) ch = (char)tolower((unsigned char)ch);
            size_t v = c + 1;
            while (v < l.size() && l[v] == ' ') ++v;
            r.headers[name] = l.substr(v);
        }
        return r;
    }

    Handler handler_;
    SSL_CTX* tls_;
    RawHandler raw_;
    int listen_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::vector<Request> log_;
    std::vector<std::string> names_;
    std::mutex mutex_;
};

// A test CA and server certificates signed by it, made with the openssl
// tool in `dir`: ca.pem / ca.der, and for each name list a key and a
// certificate <stem>.key / <stem>.pem whose SANs are those names.
struct Certs {
    std::string dir;

    explicit Certs(const std::string& d) : dir(d) {
        testutil::peer("cd " + dir +
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2"
                           " -subj /CN=quandrel-test-ca 2>&1 && openssl x509 -in ca.pem -outform DER -out ca.der"
                           " && echo ok",
                       false);
    }

    // SANs like "IP:127.0.0.1,DNS:localhost"; signed by the test CA unless
    // selfSigned.
    void server(const std::string& stem, const std::string& sans, bool selfSigned = false) const {
        const std::string ext = stem + ".ext";
        testutil::writeFile(dir + "/" + ext, "subjectAltName=" + sans + "\n");
        std::string cmd = "cd " + dir + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + stem + ".key -out " +
                          stem + ".csr -subj /CN=" + stem + " 2>&1 && ";
        if (selfSigned)
            cmd += "openssl x509 -req -in " + stem + ".csr -signkey " + stem + ".key -out " + stem +
                   ".pem -days 2 -extfile " + ext + " 2>&1";
        else
            cmd += "openssl x509 -req -in " + stem + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + stem +
                   ".pem -days 2 -extfile " + ext + " 2>&1";
        testutil::peer(cmd + " && echo ok");
    }

    std::string caDer() const { return testutil::readFile(dir + "/ca.der"); }

    // A server context presenting <stem>.pem; null when it cannot be made.
    SSL_CTX* context(const std::string& stem) const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) return nullptr;
        if (SSL_CTX_use_certificate_file(ctx, (dir + "/" + stem + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (dir + "/" + stem + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }
};

// A free TCP port on 127.0.0.1 (free when asked; another process may take
// it before the caller binds it, which then fails loudly).
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// True once something accepts connections on 127.0.0.1:port, waiting at most
// timeoutMs.
inline bool awaitPort(int port, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = ::connect(fd, (sockaddr*)&a, sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// nginx serving `root` over TLS (port) and plain HTTP (plainPort) from a
// private prefix directory, started in the foreground as a child of the
// test and stopped by the destructor. Its access log has one line per
// request: "$connection $request_method $uri $status $http_range". Under
// /norange/ it ignores Range headers. `error` is empty once it is ready.
struct Nginx {
    std::string dir, error;
    int port = 0, plainPort = 0;
    pid_t pid = -1;

    Nginx(const std::string& prefix, const std::string& root, const std::string& cert, const std::string& key) : dir(prefix) {
        port = freePort();
        plainPort = freePort();
        std::filesystem::create_directories(dir + "/logs");
        const std::string conf =
            "worker_processes 2;\n"
            "pid " + dir + "/nginx.pid;\n"
            "error_log " + dir + "/logs/error.log;\n"
            "events { worker_connections 256; }\n"
            "http {\n"
            "  log_format conn '$connection $request_method $uri $status $http_range';\n"
            "  access_log " + dir + "/logs/access.log conn;\n"
            "  client_body_temp_path " + dir + "/body; proxy_temp_path " + dir + "/proxy;\n"
            "  fastcgi_temp_path " + dir + "/fcgi; uwsgi_temp_path " + dir + "/uwsgi; scgi_temp_path " + dir + "/scgi;\n"
            "  keepalive_requests 100000; keepalive_timeout 120s; default_type application/octet-stream;\n"
            "  server {\n"
            "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
            "    ssl_certificate " + cert + "; ssl_certificate_key " + key + ";\n"
            "    root " + root + ";\n"
            "    location /norange/ { max_ranges 0; alias " + root + "/; }\n"
            "  }\n"
            "  server { listen 127.0.0.1:" + std::to_string(plainPort) + "; root " + root + "; }\n"
            "}\n";
        testutil::writeFile(dir + "/nginx.conf", conf);
        pid = fork();
        if (pid == 0) {
            execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-g", "daemon off;",
                   (char*)nullptr);
            _exit(127);
        }
        if (pid < 0) {
            error = "cannot fork for nginx";
            return;
        }
        if (!awaitPort(port, 10000) || !awaitPort(plainPort, 10000)) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                error = WIFEXITED(st) && WEXITSTATUS(st) == 127 ? "nginx not found on PATH" : "nginx exited at start";
            } else {
                error = "nginx did not start listening";
            }
            error += ": " + testutil::readFile(dir + "/logs/error.log");
        }
    }

    ~Nginx() {
        if (pid <= 0) return;
        kill(pid, SIGQUIT);
        for (int waited = 0; waited < 10000; waited += 20) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
    std::string plainUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(plainPort) + path;
    }
    std::vector<std::string> accessLog() const { return testutil::lines(testutil::readFile(dir + "/logs/access.log")); }
};

// A Server for byte-level peers (proxies and the like), with the socket
// helpers their handlers use.
class RawServer : public Server {
public:
    explicit RawServer(RawHandler handler) : Server(std::move(handler)) {}

    // Exactly n bytes from the socket; fewer when it ends first.
    static std::string readBytes(int fd, size_t n) {
        std::string s;
        char buf[512];
        while (s.size() < n) {
            ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - s.size()));
            if (r <= 0) break;
            s.append(buf, r);
        }
        return s;
    }
    // Up to and including the blank line that ends a request head.
    static std::string readHead(int fd) {
        std::string s;
        char c;
        while (s.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) s += c;
        return s;
    }
    static void writeBytes(int fd, const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t w = ::write(fd, s.data() + done, s.size() - done);
            if (w <= 0) return;
            done += w;
        }
    }
    // Copies bytes both ways between two sockets until either side ends.
    static void relay(int a, int b) {
        char buf[65536];
        struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, 30000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t r = ::read(p[i].fd, buf, sizeof buf);
                if (r <= 0) return;
                writeBytes(p[1 - i].fd, std::string(buf, r));
            }
        }
    }
    // A socket connected to 127.0.0.1:port; -1 when that fails.
    static int dial(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, (sockaddr*)&a, sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

// A peer server run as a child of the test, stopped by its PID (stopSignal,
// then SIGKILL after a few seconds) when the object goes. Its standard
// output and error go to `log`.
struct ChildProcess {
    pid_t pid = -1;
    std::string log;
    int stopSignal = SIGTERM;

    ChildProcess() {}
    ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) : log(logFile) {
        pid = fork();
        if (pid == 0) {
            int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Empty once it accepts on the port; else why not (its log included).
    std::string awaitListening(int port, int timeoutMs = 15000) {
        if (pid < 0) return "cannot fork";
        for (int waited = 0; waited <= timeoutMs; waited += 50) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return std::string(WIFEXITED(st) && WEXITSTATUS(st) == 127 ? "not found on PATH" : "exited at start") +
                       ": " + testutil::readFile(log);
            }
            if (awaitPort(port, 0)) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "did not start listening: " + testutil::readFile(log);
    }

    ~ChildProcess() {
        if (pid <= 0) return;
        kill(pid, stopSignal);
        for (int waited = 0; waited < 5000; waited += 20) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// squid on 127.0.0.1 asking for Basic proxy authentication (user u with
// `password`) and allowing CONNECT to any port; memory cache only, logs in
// `dir`. Its access log has one line per request. `error` is empty once it
// is ready.
struct Squid {
    std::string dir, error;
    int port = 0;
    std::unique_ptr<ChildProcess> child;

    Squid(const std::string& d, const std::string& password) : dir(d) {
        port = freePort();
        std::filesystem::create_directories(dir + "/logs");
        // squid drops to its own user: everything it reads or writes must be
        // open to it.
        chmod(dir.c_str(), 0755);
        chmod((dir + "/logs").c_str(), 0777);
        testutil::peer("openssl passwd -apr1 " + testutil::shellQuote(password) + " | sed 's/^/u:/' > " + dir +
                           "/passwd && chmod 644 " + dir + "/passwd && echo ok");
        const std::string conf =
            "http_port 127.0.0.1:" + std::to_string(port) + "\n"
            "visible_hostname quandrel-test\n"
            "pid_filename " + dir + "/logs/squid.pid\n"
            "cache_log " + dir + "/logs/cache.log\n"
            "access_log stdio:" + dir + "/logs/access.log\n"
            "cache_store_log none\n"
            "cache deny all\n"
            "coredump_dir " + dir + "/logs\n"
            "shutdown_lifetime 1 seconds\n"
            "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir + "/passwd\n"
            "auth_param basic realm quandrel-test\n"
            "acl authed proxy_auth REQUIRED\n"
            "http_access allow authed\n"
            "http_access deny all\n";
        testutil::writeFile(dir + "/squid.conf", conf);
        chmod((dir + "/squid.conf").c_str(), 0644);
        child.reset(new ChildProcess({"squid", "-N", "-f", dir + "/squid.conf"}, dir + "/logs/squid.out"));
        // Its orderly shutdown takes two seconds of its clock, idle ones,
        // whatever shutdown_lifetime says; nothing is read from it by then.
        child->stopSignal = SIGKILL;
        error = child->awaitListening(port);
        if (!error.empty()) error += testutil::readFile(dir + "/logs/cache.log");
    }

    std::vector<std::string> accessLog() const {
        return testutil::lines(testutil::readFile(dir + "/logs/access.log"));
    }
};

// microsocks on 127.0.0.1 with user u and `password`.
struct Microsocks {
    std::string error;
    int port = 0;
    std::unique_ptr<ChildProcess> child;

    Microsocks(const std::string& dir, const std::string& password) {
        port = freePort();
        child.reset(new ChildProcess({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "u", "-P",
                                      password},
                                     dir + "/microsocks.log"));
        error = child->awaitListening(port);
    }
};

}  // namespace httptest

#endif
