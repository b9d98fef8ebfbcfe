#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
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
    prototype.bytes.append("HEAD");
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
        EXPECT_EQ(item->bytes.view().substr(0, 4), "HEAD");
        EXPECT_EQ(item->payload(), letters(offset, expected));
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

WsItem data(std::uint32_t id, std::size_t n) {
    WsItem item;
    item.id = id;
    item.bytes.append(std::string(n, static_cast<char>('0' + id % 10)));
    return item;
}

// Pushes on a thread of its own; ready() tells whether the push got in.
struct Sender {
    std::future<bool> pushed;
    Sender(WsOutQueue& q, WsItem item)
        : pushed(std::async(std::launch::async, [&q, item = std::move(item)]() mutable {
              return q.push(std::move(item));
          })) {}
    bool waits() {
        return pushed.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
    }
};

TEST(WsOutQueueAdmission, QuietStreamsGetInAtOnceAndABusyOneWaitsForItsTurn) {
    WsOutQueue queue(1000);
    ASSERT_TRUE(queue.push(data(1, 1000)));  // stream 1 holds the whole mark
    // A stream with nothing queued is not held back by a busy one...
    Sender quiet(queue, data(2, 10));
    EXPECT_FALSE(quiet.waits());
    // ...but the busy one waits until its own lane moves.
    Sender busy(queue, data(1, 10));
    EXPECT_TRUE(busy.waits());
    // Opens go first, then the lanes take turns, one item each.
    WsItem open;
    open.kind = WsItem::Kind::open;
    open.id = 3;
    ASSERT_TRUE(queue.push(std::move(open)));
    auto first = queue.try_pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, WsItem::Kind::open);
    EXPECT_EQ(queue.try_pop()->id, 1u);
    EXPECT_TRUE(busy.pushed.get());
    std::vector<std::uint32_t> order;
    while (auto item = queue.try_pop()) order.push_back(item->id);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(queue.bytes(), 0u);

    // Past twice the mark even a quiet stream waits; closing releases every sender, whose
    // push then fails.
    ASSERT_TRUE(queue.push(data(4, 2000)));
    Sender over(queue, data(5, 1));
    Sender same(queue, data(4, 1));
    EXPECT_TRUE(over.waits());
    queue.close();
    EXPECT_FALSE(over.pushed.get());
    EXPECT_FALSE(same.pushed.get());
    EXPECT_FALSE(queue.push(data(6, 1)));
}

TEST(WsOutQueueAdmission, AReadThatWaitsHoldsNoRoom) {
    // A source that blocks until released, then ends.
    class Waiting final : public StreamSocket {
      public:
        void sendall(std::string_view) override {}
        std::size_t recv(char*, std::size_t) override {
            released.get_future().wait();
            return 0;
        }
        void close() noexcept override {}
        void settimeout(std::optional<double>) override {}
        void shutdown_write() noexcept override {}
        std::promise<void> released;
    };
    WsOutQueue queue(1000);
    std::vector<std::unique_ptr<Waiting>> sources;
    std::vector<std::thread> fills;
    for (int i = 0; i < 50; ++i) {
        sources.push_back(std::make_unique<Waiting>());
        fills.emplace_back([&, s = sources.back().get()] {
            Meter meter;
            fill_items(
                *s, WsItem{}, queue, [] { return true; }, meter);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(queue.bytes(), 0u);
    Sender active(queue, data(1, 900));
    EXPECT_FALSE(active.waits());
    for (auto& s : sources) s->released.set_value();
    for (auto& t : fills) t.join();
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
             item.bytes.append("late");
             out.push(std::move(item), 0.05);
         }},
        {"wait for room",
         [](ChunkQueue&, WsOutQueue& out, ChunkReader&) { out.wait_room(0, 0.05); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkQueue in;
        ChunkReader reader;
        WsOutQueue out(100);
        WsItem full;
        full.bytes.append(std::string(100, 'f'));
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
        next.bytes.append("n");
        EXPECT_TRUE(out.push(std::move(next), 0.05));
        in.push(WsChunk{WsBytes("ok"), 0});
        char buf[4];
        EXPECT_EQ(reader.recv(in, buf, sizeof buf, std::nullopt), 2u);
        in.finish();
        EXPECT_EQ(reader.recv(in, buf, sizeof buf, std::nullopt), 0u);
    }
}

}  // namespace
