// Worker threads reading one remote object at once, each through its own
// copy of the file, over the shared client and its connection pool (run
// under ThreadSanitizer too).

#include "readdata/s3file/HTTPFile.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "readdata/s3file/RemoteBytes.h"
#include "readdata/IOHandle.h"

using httptest::Request;
using httptest::Server;
using httptest::serveBytes;

namespace {

using remotetest::pattern;

const size_t kThreadObject = 2500000;

// Workers read their own copies of one URL at once through the shared client.
TEST(HTTPFileThreads, EightReadersOnOneUrl) {
    const std::string data = pattern(kThreadObject, 777);
    Server s([&](const Request& r) { return serveBytes(r, data); });
    std::unique_ptr<IOHandle> f(IOHandle::open(s.url("/obj").c_str(), "r"));
    ASSERT_TRUE(f);
    std::vector<std::unique_ptr<IOHandle>> copies;
    for (int i = 0; i < 8; ++i) copies.emplace_back(f->dup());
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&, i] {
            IOHandle* h = copies[i].get();
            const off_t at = (off_t)(i * 300000);
            if (h->seek(at, 0) != at) return;
            std::string got(200000, 0);
            ssize_t n = h->read(&got[0], got.size());
            if (n == (ssize_t)got.size() && got == data.substr(at, got.size())) ++good;
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(good.load(), 8);
    EXPECT_LE(s.connections(), 9);
}

}  // namespace
