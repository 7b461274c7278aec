// Plain libcurl programs, the anchors for figures that curl's command line cannot give:
//   bench_curl vector URL              one easy transfer appended to a std::vector
//   bench_curl limit URL BYTES_PER_S   libcurl's own receive limit; also prints the worst
//                                      one-second window as a ratio to the limit
// Prints "bytes=<n> seconds=<s> MBps=<r>" like the other drivers.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"

namespace {

size_t AppendToVector(char* data, size_t size, size_t count, void* p) {
    auto* body = static_cast<std::vector<char>*>(p);
    body->insert(body->end(), data, data + size * count);
    return size * count;
}

size_t CountInto(char* data, size_t size, size_t count, void* p) {
    (void)data;
    static_cast<bench::Timeline*>(p)->Add(size * count);
    return size * count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "limit") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: %s vector URL | limit URL BYTES_PER_S\n", argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    if (!easy) bench::Die("curl_easy_init", 0);
    curl_easy_setopt(easy, CURLOPT_URL, argv[2]);
    std::vector<char> body;
    bench::Timeline timeline;
    const bool limited = std::strcmp(argv[1], "limit") == 0;
    double limit = 0;
    if (limited) {
        limit = std::atof(argv[3]);
        curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(limit));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CountInto);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &timeline);
    } else {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, AppendToVector);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    }
    bench::Stopwatch watch;
    CURLcode rc = curl_easy_perform(easy);
    double seconds = watch.Seconds();
    if (rc != CURLE_OK) bench::Die(curl_easy_strerror(rc), static_cast<unsigned long>(rc));
    curl_easy_cleanup(easy);
    bench::Report(limited ? timeline.Total() : body.size(), seconds);
    if (limited) std::printf("worst_window=%.3f\n", timeline.WorstWindow(limit));
    return 0;
}
