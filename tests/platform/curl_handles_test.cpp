// The owning wrappers of curl's handles: what they hold is freed once (the leak and
// double-free checks of the sanitizer builds are the evidence), moves hand it over, and a
// header list keeps its lines in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/curl_handles.h"

namespace {

using namespace vantrel::http;

std::vector<std::string> Lines(const curl_slist* list) {
    std::vector<std::string> out;
    for (; list; list = list->next) out.emplace_back(list->data);
    return out;
}

TEST(CurlHandles, HeaderListKeepsItsLinesInOrder) {
    CurlHeaderList list;
    EXPECT_EQ(list.Get(), nullptr);
    const std::vector<std::string> lines = {"Accept:", "X-One: 1", "Expect:", std::string(5000, 'a') + ": b"};
    for (const auto& l : lines) EXPECT_TRUE(list.Append(l.c_str()));
    EXPECT_EQ(Lines(list.Get()), lines);

    CurlHeaderList moved = std::move(list);
    EXPECT_EQ(list.Get(), nullptr);
    EXPECT_EQ(Lines(moved.Get()), lines);
    CurlHeaderList other;
    other.Append("Old: line");
    other = std::move(moved);  // the old list is freed
    EXPECT_EQ(Lines(other.Get()), lines);
    other.Reset();
    EXPECT_EQ(other.Get(), nullptr);
    EXPECT_TRUE(other.Append("Again: 1"));
    EXPECT_EQ(Lines(other.Get()), std::vector<std::string>{"Again: 1"});
}

TEST(CurlHandles, UrlAndItsPartsAreFreed) {
    const CurlUrl u{curl_url()};
    ASSERT_NE(u.Get(), nullptr);
    ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "http://Host.Test:8080/a?b", 0), CURLUE_OK);
    CurlText part;
    const struct {
        CURLUPart part;
        const char* value;
    } parts[] = {{CURLUPART_HOST, "Host.Test"}, {CURLUPART_PORT, "8080"}, {CURLUPART_PATH, "/a"}, {CURLUPART_QUERY, "b"}};
    for (const auto& p : parts) {
        SCOPED_TRACE(p.value);
        // Each Out frees what the last call made.
        ASSERT_EQ(curl_url_get(u, p.part, part.Out(), 0), CURLUE_OK);
        EXPECT_STREQ(part.Get(), p.value);
    }
    EXPECT_NE(curl_url_get(u, CURLUPART_USER, part.Out(), 0), CURLUE_OK);
    EXPECT_EQ(part.Get(), nullptr);
}

TEST(CurlHandles, EasyHandleIsFreedAndHandedOver) {
    CurlEasy easy{curl_easy_init()};
    ASSERT_TRUE(easy);
    CURL* raw = easy.Get();
    CurlEasy taken = std::move(easy);
    EXPECT_FALSE(easy);
    EXPECT_EQ(taken.Get(), raw);
    EXPECT_EQ(curl_easy_setopt(taken, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
    taken.Reset(curl_easy_init());  // the first is freed
    EXPECT_TRUE(taken);
    CURL* released = taken.Release();
    EXPECT_FALSE(taken);
    curl_easy_cleanup(released);
}

}  // namespace
