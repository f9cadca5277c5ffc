// The queue between the program and the page: items keep their order across kinds and threads,
// batches split at their size bound without losing or repeating an item, a flush is asked for
// once per idle queue, and answers meant for a document that has gone are dropped.
#include "json/json.hpp"
#include "shell/page_outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using shell::PageOutbox;
using Item = std::pair<int, std::string>;  // kind (0 answer, 1 event) and JSON text

// What the page's channel reads from a batch: kind, text, kind, text, ...
std::vector<Item> decode(const PageOutbox::Batch& b) {
    // A batch is one flat JSON array with two entries per item, hence the doubled count. Each text
    // is itself JSON carried as a string, so it is parsed a second time only where a test looks
    // inside it.
    Json items = Json::parse(b.items);
    EXPECT_EQ(items.size(), 2 * b.count);
    std::vector<Item> out;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) out.emplace_back(items[i].get<int>(), items[i + 1]);
    return out;
}

// Empties the queue in batches of at most max_bytes, noting the size of each in counts when that
// is given. It stops at the first batch that reports nothing more behind it.
std::vector<Item> drain(PageOutbox& box, std::size_t max_bytes, std::vector<std::size_t>* counts = nullptr) {
    std::vector<Item> all;
    while (auto b = box.take(max_bytes)) {
        if (counts) counts->push_back(b->count);
        for (auto& item : decode(*b)) all.push_back(std::move(item));
        if (!b->more) break;
    }
    return all;
}

// Only the first push returns true, which asks the caller for a flush; the later ones ride on that
// flush, whichever kind they are.
TEST(PageOutbox, AnswersAndEventsKeepTheirOrderAndTexts) {
    PageOutbox box;
    const auto doc = box.document();
    // Quotes, backslashes, a line separator and an accented letter must survive being wrapped in
    // the batch's own JSON and come back byte for byte.
    const std::vector<std::string> texts = {
        R"({"id":1,"ok":true,"value":"quote \" backslash \\ newline \n"})",
        "{\"id\":2,\"ok\":true,\"value\":\"line\u2028separator and \u00e9\"}",
        R"({"id":3,"ok":false,"error":"x"})",
    };
    EXPECT_TRUE(box.push(doc, PageOutbox::Kind::reply, texts[0]));
    EXPECT_FALSE(box.push_event("sub:a", R"({"index":0})"));
    EXPECT_FALSE(box.push(doc, PageOutbox::Kind::reply, texts[1]));
    EXPECT_FALSE(box.push_event("e2e \"odd\"", "null"));
    EXPECT_FALSE(box.push(doc, PageOutbox::Kind::reply, texts[2]));
    // An event becomes an array of its name and payload. The name is escaped as a JSON string,
    // while the payload is put in as the JSON it already is.
    const std::vector<Item> expected = {
        {0, texts[0]}, {1, R"(["sub:a",{"index":0}])"}, {0, texts[1]}, {1, R"(["e2e \"odd\"",null])"}, {0, texts[2]}};
    EXPECT_EQ(drain(box, PageOutbox::default_batch_bytes), expected);
}

// The answer ends in a cut-off three-byte sequence and the event holds a byte that UTF-8 does not
// use. The batch must still parse with both items; what stands in for the bad bytes is left open.
TEST(PageOutbox, TextThatIsNotUtf8StillMakesAReadableBatch) {
    PageOutbox box;
    box.push(box.document(), PageOutbox::Kind::reply, "{\"id\":1,\"ok\":true,\"value\":\"\xE2\x82\"}");
    box.push_event("e", "\"\xFF\"");
    auto b = box.take();
    ASSERT_TRUE(b);
    EXPECT_EQ(decode(*b).size(), 2u);
}

// A push returns true only when no flush is pending. The flush stays armed until a take empties
// the queue, so a caller that gets false can rely on the one already asked for.
TEST(PageOutbox, AFlushIsAskedForOncePerIdleQueue) {
    PageOutbox box;
    EXPECT_FALSE(box.take()) << "an empty queue yields no batch";
    EXPECT_TRUE(box.push_event("a", "1"));
    EXPECT_FALSE(box.push_event("a", "2"));
    // Any item is larger than one byte, and an oversized item goes alone, so this bound gives
    // single-item batches.
    auto first = box.take(1);  // one item per batch
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->more);
    EXPECT_FALSE(box.push_event("a", "3")) << "the flush is still armed while items remain";
    EXPECT_TRUE(box.take(1)->more);
    auto last = box.take(1);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->more);
    EXPECT_TRUE(box.push_event("a", "4")) << "the queue emptied: the next item arms a new flush";
    EXPECT_EQ(box.take()->count, 1u);
    EXPECT_FALSE(box.take());
    EXPECT_TRUE(box.push_event("a", "5"));
}

TEST(PageOutbox, BatchesSplitAtTheirBoundWithoutLosingAnItem) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // payload sizes, in order
        std::size_t max_bytes;
        std::vector<std::size_t> batches;  // items per batch
    };
    // Each item costs its payload and about 16 bytes of framing.
    const Case cases[] = {
        {"all in one", {10, 10, 10, 10}, 1000, {4}},
        {"two per batch", {40, 40, 40, 40, 40}, 130, {2, 2, 1}},
        {"an oversized item goes alone", {10, 5000, 10, 10}, 100, {1, 1, 2}},
        {"every item oversized", {500, 500, 500}, 100, {1, 1, 1}},
    };
    // For "two per batch" an item costs about 56 bytes: two make 112, within 130, and a third
    // would make 168. For the oversized case, the 5000-byte item does not fit behind the first, so
    // it gets its own batch and the two small ones share the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageOutbox box;
        std::vector<Item> expected;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Each item has its own letter, so a lost, repeated or swapped item shows up in the
            // comparison.
            std::string payload = "\"" + std::string(c.sizes[i], static_cast<char>('a' + i % 26)) + "\"";
            box.push_event("e", payload);
            expected.emplace_back(1, "[\"e\"," + payload + "]");
        }
        std::vector<std::size_t> counts;
        EXPECT_EQ(drain(box, c.max_bytes, &counts), expected);
        EXPECT_EQ(counts, c.batches);
        EXPECT_FALSE(box.take());
    }
}

// A new document discards what is queued, events included, and turns away late answers that carry
// the old document's token. Only the answer with id 3 and the event 2 remain.
TEST(PageOutbox, AnswersForADocumentThatHasGoneAreDropped) {
    PageOutbox box;
    const auto old_doc = box.document();
    box.push(old_doc, PageOutbox::Kind::reply, R"({"id":1,"ok":true,"value":1})");
    box.push_event("e", "1");
    box.new_document();
    EXPECT_NE(box.document(), old_doc);
    // False here means that the answer was dropped and no flush is needed for it.
    EXPECT_FALSE(box.push(old_doc, PageOutbox::Kind::reply, R"({"id":2,"ok":true,"value":2})"));
    box.push(box.document(), PageOutbox::Kind::reply, R"({"id":3,"ok":true,"value":3})");
    box.push_event("e", "2");
    const std::vector<Item> expected = {{0, R"({"id":3,"ok":true,"value":3})"}, {1, R"(["e",2])"}};
    EXPECT_EQ(drain(box, PageOutbox::default_batch_bytes), expected);
}

// Items of different threads may interleave in any way; what must hold is that each thread's own
// numbers come out in rising order.
TEST(PageOutbox, ItemsFromManyThreadsKeepEachThreadsOrder) {
    PageOutbox box;
    constexpr int threads = 8, per_thread = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) box.push_event("t" + std::to_string(t), std::to_string(i));
        });
    // The UI side takes batches while the writers still add.
    std::vector<Item> all;
    // The number expected next from each thread.
    std::vector<int> next(threads, 0);
    auto take_all = [&] {
        while (auto b = box.take(4096))
            for (auto& item : decode(*b)) all.push_back(std::move(item));
    };
    while (all.size() < static_cast<std::size_t>(threads * per_thread)) {
        take_all();
        std::this_thread::yield();
    }
    for (auto& w : writers) w.join();
    // Once the writers have ended, a last take picks up anything beyond the expected 16,000 items,
    // so a repeated item fails the size check below.
    take_all();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    for (const auto& [kind, text] : all) {
        Json e = Json::parse(text);
        // The name "t3" gives thread 3, whose payload must equal next[3]; a gap, a repeat or a
        // swap stops the test here.
        const int t = std::stoi(e[0].get<std::string>().substr(1));
        ASSERT_EQ(e[1].get<int>(), next[t]) << "thread " << t << " out of order";
        ++next[t];
    }
}

}  // namespace
