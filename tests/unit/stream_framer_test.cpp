#include <gtest/gtest.h>

#include <random>

#include "stream/framer.h"

using namespace halyx_desktop;
using namespace halyx_desktop::stream;

namespace {

std::string batch_json(const std::string& audience) {
    return R"({"audience":")" + audience + R"(","notifications":[]})";
}

// Feeds the chunks and returns the audiences of the batches, or the failure text.
std::string feed(EventFramer& framer, const std::vector<std::string>& chunks) {
    std::string seen;
    for (const auto& chunk : chunks) {
        auto batches = framer.push(chunk);
        if (!batches) return seen + "!" + batches.error();
        for (const auto& b : *batches) seen += b.audience + ",";
    }
    return seen;
}

}  // namespace

TEST(EventFramer, CutsEventsAndDecodesDataLines) {
    struct Case {
        std::vector<std::string> chunks;
        std::string want;
    };
    const std::string a = batch_json("a"), b = batch_json("b"), c = batch_json("c");
    const Case cases[] = {
        {{"data: " + a + "\n\n"}, "a,"},
        // An event split over two chunks is handled with the second.
        {{"data: " + a + "\n", "\n"}, "a,"},
        {{"data: " + a + "\n\ndata: " + b + "\n\ndata: " + c + "\n\n"}, "a,b,c,"},
        // Two data lines are two batches; lines are never joined.
        {{"data: " + a + "\ndata: " + b + "\n\n"}, "a,b,"},
        // Carriage return before the line feed is dropped; CRLF CRLF is no separator.
        {{"data: " + a + "\r\n\n"}, "a,"},
        {{"data: " + a + "\r\n\r\n"}, ""},
        // Ignored lines.
        {{"data:" + a + "\n\n", ": comment\n\n", "event: x\nid: 1\nretry: 5\n\n", "\n\n"}, ""},
        {{"event: batch\ndata: " + a + "\nid: 7\n\n"}, "a,"},
        // White space around the JSON value is allowed.
        {{"data:  " + a + "  \n\n"}, "a,"},
        // A partial event at the end stays buffered.
        {{"data: " + a + "\n\ndata: " + b}, "a,"},
        // Failures.
        {{"data: \n\n"}, "!Invalid notification payload"},
        {{"data: {\n\n"}, "!Invalid notification payload"},
        {{"data: " + a + " x\n\n"}, "!Invalid notification payload"},
        {{"data: " + a + "\n\ndata: " + b + "\n\ndata: nope\n\n"}, "!Invalid notification payload"},
        {{": \xff\n\n"}, "!Invalid notification encoding"},
        {{"data: " + a + "\n\n: \xc0\xaf\n\n"}, "!Invalid notification encoding"},
        {{"data: " + a + "\n\n", "data: " + b + "\n\n: \xed\xa0\x80\n\n"}, "a,!Invalid notification encoding"},
    };
    for (const auto& c : cases) {
        EventFramer framer;
        std::string all;
        for (const auto& chunk : c.chunks) all += chunk;
        EXPECT_EQ(feed(framer, c.chunks), c.want) << all;
    }
}

TEST(EventFramer, BoundsTheBufferAfterAppending) {
    EventFramer framer;
    std::string big(kReceiveBufferLimit - 1, 'x');
    ASSERT_TRUE(framer.push(big).ok());
    ASSERT_TRUE(framer.push("y").ok());  // exactly the limit: accepted, waits for more
    EXPECT_EQ(framer.buffered(), kReceiveBufferLimit);
    auto over = framer.push("z");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Notification stream frame is too large");

    // Complete events of the same chunk count towards the limit too.
    EventFramer second;
    std::string chunk = "data: " + batch_json("a") + "\n\n";
    chunk += std::string(kReceiveBufferLimit + 1 - chunk.size(), ':');
    auto too_big = second.push(chunk);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error(), "Notification stream frame is too large");
}

TEST(EventFramer, SameBatchesForEverySplitOfTheStream) {
    const std::string stream = "data: " + batch_json("a") + "\n\n" + ": keep-alive\n\n" + "event: x\r\ndata: " +
                               batch_json("b") + "\r\n\ndata: " + batch_json("c") + "\ndata: " +
                               batch_json("d") + "\n\n" + "data: " + batch_json("\xc3\xa9") + "\n\n" +
                               "data:" + batch_json("skipped") + "\n\n" + "data: " + batch_json("tail");
    const std::string want = "a,b,c,d,\xc3\xa9,";

    // Every split into two chunks, and every byte on its own.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EventFramer framer;
        ASSERT_EQ(feed(framer, {stream.substr(0, cut), stream.substr(cut)}), want) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : stream) bytes.emplace_back(1, ch);
    EventFramer per_byte;
    EXPECT_EQ(feed(per_byte, bytes), want);

    // Random splits into many chunks.
    std::mt19937 rng(12345);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::string> chunks;
        std::size_t pos = 0;
        while (pos < stream.size()) {
            std::size_t len = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
            chunks.push_back(stream.substr(pos, len));
            pos += len;
        }
        EventFramer framer;
        ASSERT_EQ(feed(framer, chunks), want) << "round " << round;
    }
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    EXPECT_TRUE(valid_utf8("plain"));
    EXPECT_TRUE(valid_utf8("\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
    for (const char* bad : {"\x80", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xf5\x80\x80\x80", "\xe2\x80", "\xff"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}
