#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/queues.h"

using namespace client::proxy;

namespace {

// Gives reads of the scripted sizes (at most what is asked), then end of stream or a failure;
// records the sizes it was asked for.
class ScriptedSource final : public StreamSocket {
  public:
    explicit ScriptedSource(std::vector<std::size_t> reads, bool fail_at_end = false)
        : reads_(std::move(reads)), fail_at_end_(fail_at_end) {}
    void sendall(std::string_view) override {}
    std::size_t recv(char* buf, std::size_t max) override {
        asked.push_back(max);
        if (next_ == reads_.size()) {
            if (fail_at_end_) throw ProxyError("reset");
            return 0;
        }
        const std::size_t n = std::min(max, reads_[next_++]);
        for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (sent_ + i) % 26);
        sent_ += n;
        return n;
    }
    void close() noexcept override {}
    void settimeout(std::optional<double>) override {}
    void shutdown_write() noexcept override {}
    std::vector<std::size_t> asked;

  private:
    std::vector<std::size_t> reads_;
    bool fail_at_end_;
    std::size_t next_ = 0;
    std::size_t sent_ = 0;
};

class Collector final : public StreamSocket {
  public:
    void sendall(std::string_view d) override { got.append(d); }
    std::size_t recv(char*, std::size_t) override { return 0; }
    void close() noexcept override {}
    void settimeout(std::optional<double>) override {}
    void shutdown_write() noexcept override {}
    std::string got;
};

std::string letters(std::size_t from, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (from + i) % 26);
    return s;
}

constexpr std::size_t K16 = 16384;

TEST(FillItems, ReadsStraightIntoFramesWithTheHeaderAndAdaptsTheReadSize) {
    // Full reads double the next one up to WS_IO_SIZE; a read under a quarter halves it.
    ScriptedSource source({K16, 2 * K16, 4 * K16, 100, 100, 8 * K16});
    WsOutQueue queue(1 << 30);
    WsItem prototype;
    prototype.id = 7;
    prototype.bytes = "HEAD";
    Meter meter;
    fill_items(
        source, prototype, queue, [] { return true; }, meter);
    EXPECT_EQ(meter.bytes(), 9 * K16 + 200);
    EXPECT_EQ(source.asked, (std::vector<std::size_t>{K16, 2 * K16, 4 * K16, 8 * K16, 4 * K16,
                                                      2 * K16, 4 * K16}));
    std::size_t offset = 0;
    for (std::size_t expected :
         {K16, 2 * K16, 4 * K16, std::size_t{100}, std::size_t{100}, 2 * K16}) {
        auto item = queue.try_pop();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->id, 7u);
        EXPECT_EQ(item->header, 4u);
        EXPECT_EQ(item->bytes.substr(0, 4), "HEAD");
        EXPECT_EQ(item->bytes.substr(4), letters(offset, expected));
        // A short read does not keep its large buffer.
        EXPECT_LE(item->bytes.capacity(), 2 * item->bytes.size());
        offset += expected;
    }
    EXPECT_FALSE(queue.try_pop());
}

TEST(FillItems, DropsWhatMayNotBeSentButTakesNothingAfterTheQueueCloses) {
    struct Case {
        const char* what;
        bool close_queue;
        bool send;
        std::size_t reads;  // calls of recv, the end included
        bool throws;
    };
    for (const Case c : {Case{"closed queue", true, true, 0, true},
                         Case{"send refused", false, false, 4, false}}) {
        SCOPED_TRACE(c.what);
        ScriptedSource source({10, 20, 30});
        WsOutQueue queue(1 << 20);
        if (c.close_queue) queue.close();
        Meter meter;
        bool threw = false;
        try {
            fill_items(
                source, WsItem{}, queue, [&] { return c.send; }, meter);
        } catch (const ProxyError&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(source.asked.size(), c.reads);
        EXPECT_FALSE(queue.try_pop());
    }
}

TEST(WsOutQueueRoom, ReservedRoomHoldsBackSendersAndEveryEndReleasesIt) {
    WsOutQueue queue(1000);
    ASSERT_TRUE(queue.reserve(1000));
    // The high-water mark is reached: the next reservation waits for the writer.
    auto second = std::async(std::launch::async, [&] { return queue.reserve(10); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    WsItem item;
    item.bytes = std::string(600, 'x');
    ASSERT_TRUE(queue.push_reserved(std::move(item), 1000));  // 600 queued now
    EXPECT_TRUE(second.get());
    queue.release(10);
    ASSERT_TRUE(queue.try_pop());

    // A read that fails gives its room back: a plain push does not wait afterwards.
    ScriptedSource failing({}, true);
    Meter meter;
    EXPECT_THROW(fill_items(
                     failing, WsItem{}, queue, [] { return true; }, meter),
                 ProxyError);
    WsItem after;
    after.bytes = "y";
    auto pushed = std::async(std::launch::async, [&] { return queue.push(std::move(after)); });
    ASSERT_EQ(pushed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(pushed.get());

    // Closing releases a waiting reservation, which then fails.
    ASSERT_TRUE(queue.reserve(2000));
    auto waiting = std::async(std::launch::async, [&] { return queue.reserve(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.close();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(queue.reserve(1));
}

TEST(ChunkReaderForward, SendsTheCarryThenEveryChunkUntilTheEnd) {
    ChunkQueue queue;
    ChunkReader reader;
    queue.push(WsChunk{WsBytes("..abcdef"), 2});
    char head[2];
    ASSERT_EQ(reader.recv(queue, head, 2, 1.0), 2u);  // "ab" read, "cdef" carried over
    queue.push(WsChunk{WsBytes("ghi"), 0});
    queue.push(WsChunk{WsBytes("xxjk"), 2});
    queue.finish();
    Collector to;
    Meter meter;
    reader.forward(queue, to, 1.0, meter);
    EXPECT_EQ(to.got, "cdefghijk");
    EXPECT_EQ(meter.bytes(), 9u);

    ChunkQueue aborted;
    aborted.push(WsChunk{WsBytes("lost"), 0});
    aborted.abort();
    Collector none;
    reader.forward(aborted, none, 1.0, meter);
    EXPECT_EQ(none.got, "");
}

// Every wait of the WebSocket endpoints under a time-out: it throws the time-out and the
// queue stays usable, with nothing lost.
TEST(QueueWaits, ATimedOutWaitThrowsAndLosesNothing) {
    struct Case {
        const char* what;
        std::function<void(ChunkQueue&, WsOutQueue&, ChunkReader&)> wait;
    };
    const Case cases[] = {
        {"read",
         [](ChunkQueue& in, WsOutQueue&, ChunkReader& r) {
             char b[4];
             r.recv(in, b, sizeof b, 0.05);
         }},
        {"forward",
         [](ChunkQueue& in, WsOutQueue&, ChunkReader& r) {
             Collector to;
             Meter m;
             r.forward(in, to, 0.05, m);
         }},
        {"push for room",
         [](ChunkQueue&, WsOutQueue& out, ChunkReader&) {
             WsItem item;
             item.bytes = "late";
             out.push(std::move(item), 0.05);
         }},
        {"reserve room", [](ChunkQueue&, WsOutQueue& out, ChunkReader&) { out.reserve(1, 0.05); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkQueue in;
        ChunkReader reader;
        WsOutQueue out(100);
        WsItem full;
        full.bytes = std::string(100, 'f');
        ASSERT_TRUE(out.push(std::move(full)));
        try {
            c.wait(in, out, reader);
            ADD_FAILURE() << "no time-out";
        } catch (const ProxyError& e) {
            EXPECT_TRUE(e.timeout_mark());
        }
        // Both queues go on: room frees up, and a chunk that comes later is read.
        ASSERT_TRUE(out.try_pop());
        WsItem next;
        next.bytes = "n";
        EXPECT_TRUE(out.push(std::move(next), 0.05));
        in.push(WsChunk{WsBytes("ok"), 0});
        char buf[4];
        EXPECT_EQ(reader.recv(in, buf, sizeof buf, std::nullopt), 2u);
        in.finish();
        EXPECT_EQ(reader.recv(in, buf, sizeof buf, std::nullopt), 0u);
    }
}

}  // namespace
