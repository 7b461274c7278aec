// The one-call API's tries against the project's test server on loopback: a link that drops
// every megabyte, a server that is overloaded for a while, failures no second try can cure.
// Each case runs through the blocking call and through the started operation (each try driven
// by notifications), and is judged by the bytes on disk or in memory and by the server's log.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "library/Fetch.h"
#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

// Picks the entry point RunIn takes. The tests that loop over both values hold the two ways of
// driving a fetch to one set of expectations.
enum class Form { Blocking, Started };

constexpr std::uint64_t kMiB = 1024 * 1024;

// The variable exists only so that its initializer runs before main, early enough for GoogleTest
// to set the environment up ahead of the first test. GoogleTest takes ownership of the object, so
// nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vantrel_test::UntrustingEnvironment);

// One server is shared by the tests, and its log holds the requests of them all. That is why each
// case puts a fresh tag in its URL and reads the log back by that tag.
vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

vtest::PythonServer& Tls()
{
    // Started on the first call and kept until the process ends, so its port stays the same
    // between cases. The lambda lets the options be filled in inside the initializer of the
    // static.
    static vtest::PythonServer server([] {
        vtest::PythonServerOptions options;
        options.tls = vtest::CertKind::Good;
        options.altPort = false;
        return options;
    }());
    return server;
}

// Both branches return only when the fetch has ended. In the started form the result lives inside
// the operation, which dies at the closing brace, so the caller gets a copy.
CFetchResult RunIn(Form form, CFetchClient& client, const CFetchOptions& options)
{
    if (form == Form::Blocking) {
        return client.Fetch(options);
    }
    CFetchOperation operation = client.Start(options);
    return operation.Result();
}

const char* Name(Form form)
{
    return form == Form::Blocking ? "blocking" : "started";
}

// What the caller saw, in the order it saw it: progress (try, bytes) and retries.
struct Seen {
    // For a retry, nTry is the number the retry callback reported and nBytes stays 0;
    // ExpectInOrder reads nBytes only from progress events.
    struct Event {
        bool bRetry = false;
        std::uint32_t nTry = 0;
        std::uint64_t nBytes = 0;
    };
    // Guards events, so that recording and checking do not depend on which thread the callbacks
    // run on.
    std::mutex mutex;
    std::vector<Event> events;

    // Both callbacks capture this, so the Seen object must stay where it is and outlive the fetch.
    // Callbacks set on the options earlier are replaced.
    void Watch(CFetchOptions& options)
    {
        options.onProgress = [this](const CFetchProgress& p) {
            std::lock_guard lock(mutex);
            events.push_back({false, p.nTry, p.nBytesReceived});
        };
        options.onRetry = [this](const CFetchRetry& r) {
            std::lock_guard lock(mutex);
            events.push_back({true, r.nTry, 0});
        };
    }
    // Each try's progress comes before the retry that follows it, and the bytes never go back.
    void ExpectInOrder(std::uint32_t nTries)
    {
        std::lock_guard lock(mutex);
        // Counting starts at 1 because the first try is announced by no retry event. An empty list
        // therefore passes only when one try was expected.
        std::uint32_t nTry = 1;
        std::uint64_t nBytes = 0;
        for (const Event& e : events) {
            if (e.bRetry) {
                // A retry event carries the number of the try about to start. With three tries the
                // retries must read 2 and then 3; a skipped or repeated number fails here.
                EXPECT_EQ(e.nTry, nTry + 1);
                nTry = e.nTry;
            } else {
                EXPECT_EQ(e.nTry, nTry);
                // nBytes is not set back at a retry, so a resumed try has to count on from what is
                // already held. After a cut at 1048576 bytes, progress of the second try may
                // repeat that number but not fall below it.
                EXPECT_GE(e.nBytes, nBytes) << "try " << e.nTry;
                nBytes = e.nBytes;
            }
        }
        EXPECT_EQ(nTry, nTries);
    }
};

// nTries counts the first try too: Retrying(3) against a server that keeps failing gives three
// requests and two retries. The delays of 1 to 8 ms keep the tests short; tests that look at the
// wait itself set their own.
CFetchOptions Retrying(std::uint32_t nTries)
{
    CFetchOptions options;
    options.nTries = nTries;
    options.nRetryDelayMs = 1;
    options.nRetryDelayCeilingMs = 8;
    return options;
}

// A 5 MB file over a link that drops after every megabyte arrives whole: each retry resumes at
// the file's size with the file's ETag, and the caller sees the tries in order.
TEST(FetchRetry, FileCutEveryMegabyteArrivesWhole)
{
    const std::uint64_t kSize = 5 * kMiB;
    for (const Form form : {Form::Blocking, Form::Started}) {
        SCOPED_TRACE(Name(form));
        vantrel_test::TempDir dir;
        const std::string tag = vtest::UniqueTag();
        CFetchOptions options = Retrying(8);
        options.sUrl = Py().Url("/bytes?size=" + std::to_string(kSize) + "&seed=41&cut=" + std::to_string(kMiB) +
                                "&tag=" + tag);
        options.sFile = dir.Path("big.bin").string();
        Seen seen;
        seen.Watch(options);
        CFetchClient client;
        const CFetchResult r = RunIn(form, client, options);
        ASSERT_TRUE(r.Succeeded()) << r.sText;
        EXPECT_EQ(vtest::FileSha256(options.sFile), vtest::ExpectedBytesSha256(kSize, 41));
        // With 5 MiB in pieces of 1 MiB, tries 1 to 4 end at a cut with 1, 2, 3 and 4 MiB stored,
        // and try 5 brings the last piece. Three of the eight allowed tries stay unused.
        EXPECT_EQ(r.nTries, 5u);
        ASSERT_EQ(r.retries.size(), 4u);
        for (const CFetchRetry& retry : r.retries) {
            EXPECT_EQ(retry.eKind, EFailureKind::ConnectionLost) << retry.sText;
            // The nTries of a retry is the number allowed, 8, while the nTries of the result is
            // the number used, 5.
            EXPECT_EQ(retry.nTries, 8u);
        }
        // The count runs over all tries: it is the whole 5 MiB, not the 1 MiB that the last try
        // brought.
        EXPECT_EQ(r.nBytesReceived, kSize);
        EXPECT_EQ(r.eResume, EFetchResume::Verified);
        const auto log = Py().RequestLog(tag);
        ASSERT_EQ(log.size(), 5u);
        EXPECT_FALSE(log[0].HasHeader("range"));
        for (size_t i = 1; i < log.size(); ++i) {
            // Entry i belongs to try i + 1 and starts where the i pieces before it ended; log[3]
            // must ask for "bytes=3145728-".
            EXPECT_EQ(log[i].Header("range"), "bytes=" + std::to_string(i * kMiB) + "-");
            // The quotes are part of an ETag, so they must come back in If-Range as well: the
            // value here is "v41-5242880", quotes included.
            EXPECT_EQ(log[i].Header("if-range"), "\"v41-" + std::to_string(kSize) + "\"");
        }
        seen.ExpectInOrder(5);
    }
}

// The same over HTTPS, and a download that replaces a file that was there: each try starts
// over, so a link that always drops never gets the new file in, and the old one stays whole.
TEST(FetchRetry, HttpsAndAFileThatWasThere)
{
    const std::uint64_t kSize = 3 * kMiB;
    for (const Form form : {Form::Blocking, Form::Started}) {
        SCOPED_TRACE(Name(form));
        CFetchClient client;
        {
            vantrel_test::TempDir dir;
            const std::string tag = vtest::UniqueTag();
            CFetchOptions options = Retrying(4);
            options.sUrl = Tls().Url("/bytes?size=" + std::to_string(kSize) + "&seed=49&cut=" + std::to_string(kMiB) +
                                     "&tag=" + tag);
            // The server's certificate is accepted only through this CA file; without it the same
            // server gives CertificateNotTrusted, as a row of OnlyCurableFailuresAreTriedAgain
            // shows.
            options.sCaFile = vtest::TestCerts::Shared().CaFile();
            options.sFile = dir.Path("secure.bin").string();
            const CFetchResult r = RunIn(form, client, options);
            ASSERT_TRUE(r.Succeeded()) << r.sText;
            EXPECT_EQ(r.nTries, 3u);
            EXPECT_EQ(vtest::FileSha256(options.sFile), vtest::ExpectedBytesSha256(kSize, 49));
            const auto log = Tls().RequestLog(tag);
            ASSERT_EQ(log.size(), 3u);
            // The third request starts at 2097152, the sum of the two pieces that the first two
            // tries stored.
            EXPECT_EQ(log[2].Header("range"), "bytes=" + std::to_string(2 * kMiB) + "-");
        }
        {
            vantrel_test::TempDir dir;
            const std::string tag = vtest::UniqueTag();
            const std::string old = vtest::ExpectedBytes(5000, 50);
            CFetchOptions options = Retrying(3);
            options.sUrl = Py().Url("/bytes?size=" + std::to_string(kSize) + "&seed=51&cut=" + std::to_string(kMiB) +
                                    "&tag=" + tag);
            options.sFile = dir.Path("kept.bin").string();
            // The file has to exist before the fetch starts, since that is what makes this
            // download a replacement. Its 5000 bytes come from another seed than the download, so
            // a mix of the two would change the hash.
            vtest::WriteFile(options.sFile, old);
            const CFetchResult r = RunIn(form, client, options);
            EXPECT_EQ(r.eKind, EFailureKind::ConnectionLost) << r.sText;
            EXPECT_EQ(r.nTries, 3u);
            EXPECT_EQ(vtest::FileSha256(options.sFile), vtest::Sha256Hex(old));
            for (const auto& entry : Py().RequestLog(tag)) {
                // Neither the 5000 bytes of the old file nor the megabyte of a dropped try may
                // turn into a resume offset. Every try asks for all 3 MiB, gets 1 MiB and fails.
                EXPECT_FALSE(entry.HasHeader("range"));
            }
            // The one entry is kept.bin itself, so the failed tries left no second file beside it.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("")), {}), 1);
        }
    }
}

// Into memory: with a validator the rest is asked for with Range and If-Range; without one,
// every try starts over, and a link that drops before the end never gives the body.
TEST(FetchRetry, MemoryWithAndWithoutValidator)
{
    const std::uint64_t kSize = 3 * kMiB;
    for (const Form form : {Form::Blocking, Form::Started}) {
        SCOPED_TRACE(Name(form));
        CFetchClient client;
        {
            const std::string tag = vtest::UniqueTag();
            CFetchOptions options = Retrying(5);
            options.sUrl = Py().Url("/bytes?size=" + std::to_string(kSize) + "&seed=42&cut=" +
                                    std::to_string(kMiB) + "&validator=date&tag=" + tag);
            Seen seen;
            seen.Watch(options);
            const CFetchResult r = RunIn(form, client, options);
            ASSERT_TRUE(r.Succeeded()) << r.sText;
            EXPECT_EQ(vtest::Sha256Hex(r.body.data(), r.body.size()), vtest::ExpectedBytesSha256(kSize, 42));
            EXPECT_EQ(r.nTries, 3u);
            const auto log = Py().RequestLog(tag);
            ASSERT_EQ(log.size(), 3u);
            EXPECT_FALSE(log[0].HasHeader("range"));
            EXPECT_EQ(log[1].Header("range"), "bytes=" + std::to_string(kMiB) + "-");
            EXPECT_EQ(log[2].Header("range"), "bytes=" + std::to_string(2 * kMiB) + "-");
            EXPECT_FALSE(log[2].Header("if-range").empty());
            // The value of the date validator is not known to the test, so it checks that there is
            // one and that both retries send the same.
            EXPECT_EQ(log[2].Header("if-range"), log[1].Header("if-range"));
            seen.ExpectInOrder(3);
        }
        {
            const std::string tag = vtest::UniqueTag();
            CFetchOptions options = Retrying(3);
            options.sUrl = Py().Url("/bytes?size=" + std::to_string(kSize) + "&seed=43&cut=" +
                                    std::to_string(kMiB) + "&validator=none&tag=" + tag);
            const CFetchResult r = RunIn(form, client, options);
            EXPECT_EQ(r.eKind, EFailureKind::ConnectionLost) << r.sText;
            // Each try brought 1 MiB of 3, but a failed fetch hands out no part of a body.
            EXPECT_TRUE(r.body.empty());
            EXPECT_EQ(r.nTries, 3u);
            const auto log = Py().RequestLog(tag);
            ASSERT_EQ(log.size(), 3u);
            for (const auto& entry : log) {
                // With no validator there is nothing to put into If-Range, and a bare Range could
                // join bytes of two versions of the file.
                EXPECT_FALSE(entry.HasHeader("range"));
            }
        }
    }
}

// The file changes on the server between two tries: the next try's If-Range no longer holds,
// the whole new version comes, and the result says the file started over.
TEST(FetchRetry, FileChangedBetweenTriesStartsOver)
{
    for (const Form form : {Form::Blocking, Form::Started}) {
        SCOPED_TRACE(Name(form));
        vantrel_test::TempDir dir;
        const std::string tag = vtest::UniqueTag();
        // The version is named after the tag, so the two forms do not change each other's file. It
        // must be in place before the fetch asks for it.
        vtest::HttpGet(Py().Port(), "/_version?name=" + tag + "&size=" + std::to_string(2 * kMiB) + "&seed=44");
        CFetchOptions options = Retrying(4);
        options.sUrl = Py().Url("/bytes?version=" + tag + "&cut=" + std::to_string(kMiB) + "&tag=" + tag);
        options.sFile = dir.Path("changing.bin").string();
        // The callback runs between the cut and the next request, which puts the change exactly
        // between the two tries. It captures the tag by reference; the tag outlives the fetch.
        options.onRetry = [&tag](const CFetchRetry&) {
            // The new version is shorter than a cut: it arrives whole.
            vtest::HttpGet(Py().Port(), "/_version?name=" + tag + "&size=700000&seed=45");
        };
        CFetchClient client;
        const CFetchResult r = RunIn(form, client, options);
        ASSERT_TRUE(r.Succeeded()) << r.sText;
        EXPECT_EQ(r.nTries, 2u);
        EXPECT_EQ(r.eResume, EFetchResume::Restarted);
        // The first try stored 1048576 bytes, more than the 700000 of the new version. Writing
        // over them without shortening the file would leave 348576 old bytes at the end and change
        // the hash.
        EXPECT_EQ(vtest::FileSha256(options.sFile), vtest::ExpectedBytesSha256(700000, 45));
        const auto log = Py().RequestLog(tag);
        ASSERT_EQ(log.size(), 2u);
        // The client cannot know of the change yet, so it still asks for the rest. If-Range is
        // what lets the server answer with the whole new version instead.
        EXPECT_EQ(log[1].Header("range"), "bytes=" + std::to_string(kMiB) + "-");
        EXPECT_FALSE(log[1].Header("if-range").empty());
    }
}

// Which failures are tried again, and how often the server was asked.
struct TriesCase {
    const char* what;
    std::function<void(CFetchOptions&, const std::string& tag)> setUp;
    EFailureKind kind;
    std::uint32_t nTries;     // the tries the result reports
    std::size_t nRequests;    // the requests in the server's log
};

TEST(FetchRetry, OnlyCurableFailuresAreTriedAgain)
{
    // Static, so that the pointers the rows put into the options stay valid during each fetch, and
    // so that the lambdas can use it without a capture.
    static const std::string kUpload(5000, 'u');
    // The rows run with three tries allowed. fail_times=2 fails two requests and lets the third
    // through, giving 3 tries and 3 requests; fail_times=9 outlasts the tries.
    const std::vector<TriesCase> cases = {
        {"404", [](CFetchOptions& o, const std::string& tag) { o.sUrl = Py().Url("/nothing?tag=" + tag); },
         EFailureKind::HttpStatus, 1, 1},
        {"400 from a status switch",
         [](CFetchOptions& o, const std::string& tag) { o.sUrl = Py().Url("/bytes?size=10&fail_times=9&fail=400&tag=" + tag); },
         EFailureKind::HttpStatus, 1, 1},
        {"untrusted certificate",
         [](CFetchOptions& o, const std::string& tag) { o.sUrl = Tls().Url("/bytes?size=10&tag=" + tag); },
         EFailureKind::CertificateNotTrusted, 1, 0},
        {"503 twice, then the body",
         [](CFetchOptions& o, const std::string& tag) { o.sUrl = Py().Url("/bytes?size=1000&fail_times=2&tag=" + tag); },
         EFailureKind::NoFailure, 3, 3},
        {"each curable status until the tries run out",
         [](CFetchOptions& o, const std::string& tag) { o.sUrl = Py().Url("/bytes?size=10&fail_times=9&fail=504&tag=" + tag); },
         EFailureKind::HttpStatus, 3, 3},
        {"429", [](CFetchOptions& o, const std::string& tag) { o.sUrl = Py().Url("/bytes?size=10&fail_times=1&fail=429&tag=" + tag); },
         EFailureKind::NoFailure, 2, 2},
        {"POST refused on connect",
         [](CFetchOptions& o, const std::string&) {
             // Nothing is expected to listen on this port, so the connection is refused and no
             // byte of the body leaves. Repeating even a POST is then harmless, hence three tries
             // and no request in the log.
             o.sUrl = "http://127.0.0.1:" + std::to_string(vtest::FreePort()) + "/upload";
             o.sMethod = "POST";
             o.pUploadData = kUpload.data();
             o.nUploadDataSize = kUpload.size();
         },
         EFailureKind::ConnectFailed, 3, 0},
        {"POST whose body went out",
         [](CFetchOptions& o, const std::string& tag) {
             // The answer breaks off after 1000 bytes, when the server already has the request. It
             // may have acted on it, and a POST sent twice could act twice, so one try is all.
             o.sUrl = Py().Url("/bytes?size=300000&cut=1000&tag=" + tag);
             o.sMethod = "POST";
             o.pUploadData = kUpload.data();
             o.nUploadDataSize = kUpload.size();
         },
         EFailureKind::ConnectionLost, 1, 1},
        {"POST answered 503",
         [](CFetchOptions& o, const std::string& tag) {
             // A 503 is tried again for the GET above, but here the body has gone out with a POST,
             // and that rule wins.
             o.sUrl = Py().Url("/upload?fail_times=9&tag=" + tag);
             o.sMethod = "POST";
             o.pUploadData = kUpload.data();
             o.nUploadDataSize = kUpload.size();
         },
         EFailureKind::HttpStatus, 1, 1},
        {"PUT whose body went out",
         [](CFetchOptions& o, const std::string& tag) {
             // The same cut as in the POST row, but with no sMethod set the upload goes as a PUT.
             // PUT is idempotent, so the body may be sent again until the three tries are used up.
             o.sUrl = Py().Url("/bytes?size=300000&cut=1000&tag=" + tag);
             o.pUploadData = kUpload.data();
             o.nUploadDataSize = kUpload.size();
         },
         EFailureKind::ConnectionLost, 3, 3},
    };
    CFetchClient client;
    for (const Form form : {Form::Blocking, Form::Started}) {
        for (const TriesCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " (" + Name(form) + ")");
            const std::string tag = vtest::UniqueTag();
            CFetchOptions options = Retrying(3);
            c.setUp(options, tag);
            const CFetchResult r = RunIn(form, client, options);
            EXPECT_EQ(r.eKind, c.kind) << r.sText;
            EXPECT_EQ(r.nTries, c.nTries);
            // Each try after the first has one recorded retry before it. The subtraction is
            // unsigned, so a row must give at least 1 for nTries.
            EXPECT_EQ(r.retries.size(), c.nTries - 1);
            // Only the log of Py() is read here. A row that expects no request is checked only if
            // its URL contains that server's port; the untrusted certificate and the refused
            // connection go elsewhere.
            if (c.nRequests > 0 || options.sUrl.find(std::to_string(Py().Port())) != std::string::npos) {
                EXPECT_EQ(Py().RequestLog(tag).size(), c.nRequests);
            }
        }
    }
}

// A Retry-After of seconds or of a date is the wait, capped by the bound on the whole time.
TEST(FetchRetry, RetryAfterIsHonouredAndCapped)
{
    struct Row {
        const char* what;
        std::string retryAfter;
        std::uint32_t nMaxTimeMs;
        std::uint32_t nCeilingMs;
        std::uint32_t nLeast, nMost;  // the wait the result reports
    };
    // In these rows 0 for nMaxTimeMs means no bound. "1" gives exactly 1000 ms under a ceiling of
    // 60000, a past date gives 0, and 3600 seconds shrink to the ceiling of 8 ms.
    const std::vector<Row> rows = {
        {"seconds", "1", 0, 60000, 1000, 1000},
        {"a date in the past", "Thu, 01 Jan 1970 00:00:00 GMT", 0, 60000, 0, 0},
        {"an hour, under a bound", "3600", 400, 8, 0, 400},
        {"an hour, under the ceiling", "3600", 0, 8, 8, 8},
    };
    for (const Form form : {Form::Blocking, Form::Started}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + " (" + Name(form) + ")");
            const std::string tag = vtest::UniqueTag();
            CFetchOptions options = Retrying(2);
            options.nRetryMaxTimeMs = row.nMaxTimeMs;
            // Replaces the ceiling of 8 ms from Retrying, which would cut the one-second wait of
            // the first row.
            options.nRetryDelayCeilingMs = row.nCeilingMs;
            std::string value;
            for (const char c : row.retryAfter) {
                // Escapes just the two characters in these rows that would not pass in a query:
                // "Thu, 01" becomes "Thu%2C%2001".
                value += c == ' ' ? std::string("%20") : c == ',' ? std::string("%2C") : std::string(1, c);
            }
            options.sUrl = Py().Url("/bytes?size=100&seed=46&fail_times=1&retry_after=" + value + "&tag=" + tag);
            CFetchClient client;
            const CFetchResult r = RunIn(form, client, options);
            ASSERT_TRUE(r.Succeeded()) << r.sText;
            ASSERT_EQ(r.retries.size(), 1u);
            // The flag is needed beside the delay: a wait of 0 or 8 ms could also come from the
            // ordinary backoff.
            EXPECT_TRUE(r.retries[0].bRetryAfter);
            EXPECT_EQ(r.retries[0].nStatusCode, 503);
            EXPECT_GE(r.retries[0].nDelayMs, row.nLeast);
            EXPECT_LE(r.retries[0].nDelayMs, row.nMost);
            EXPECT_EQ(vtest::Sha256Hex(r.body.data(), r.body.size()), vtest::ExpectedBytesSha256(100, 46));
        }
    }
}

// A cancel during the wait between two tries ends the fetch at once (the wait is an hour: a
// cancel that did not end it would hang the test), and what the first try stored stays.
TEST(FetchRetry, CancelDuringTheWait)
{
    for (const Form form : {Form::Blocking, Form::Started}) {
        SCOPED_TRACE(Name(form));
        vantrel_test::TempDir dir;
        const std::string tag = vtest::UniqueTag();
        CFetchOptions options = Retrying(5);
        // Both must be raised, because the ceiling of 8 ms from Retrying would otherwise cut the
        // hour down.
        options.nRetryDelayMs = options.nRetryDelayCeilingMs = 3600 * 1000;
        options.sUrl = Py().Url("/bytes?size=300000&seed=47&cut=100000&tag=" + tag);
        options.sFile = dir.Path("cut.bin").string();
        std::atomic<bool> waiting{false};
        options.onRetry = [&waiting](const CFetchRetry&) { waiting = true; };
        CFetchClient client;
        CFetchResult r;
        // A plain variable is enough: in the blocking form the canceller writes it, and it is read
        // only after the join.
        std::chrono::steady_clock::time_point cancelled;
        if (form == Form::Blocking) {
            // Fetch holds the calling thread until the end, so the cancel has to come from a
            // second one. It waits for the retry callback, which marks the start of the wait.
            std::thread canceller([&] {
                while (!waiting) std::this_thread::sleep_for(1ms);
                cancelled = std::chrono::steady_clock::now();
                options.cancel.Cancel();
            });
            r = client.Fetch(options);
            canceller.join();
        } else {
            CFetchOperation operation = client.Start(options);
            while (!waiting) std::this_thread::sleep_for(1ms);
            EXPECT_FALSE(operation.IsDone());
            // The 100000 bytes of the first try still count while no request is running.
            EXPECT_EQ(operation.Progress().nBytesReceived, 100000u);
            cancelled = std::chrono::steady_clock::now();
            operation.Cancel();
            r = operation.Result();
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled);
        // The time is printed and not checked, since a limit in milliseconds would depend on the
        // load of the machine.
        std::printf("[ info ] %s: the fetch ended %lld ms after the cancel\n", Name(form), static_cast<long long>(ms.count()));
        EXPECT_EQ(r.eKind, EFailureKind::Cancelled) << r.sText;
        // One retry was announced, but its try did not begin: the result counts one try and the
        // server saw one request.
        EXPECT_EQ(r.nTries, 1u);
        ASSERT_EQ(r.retries.size(), 1u);
        EXPECT_EQ(r.retries[0].eKind, EFailureKind::ConnectionLost);
        EXPECT_EQ(Py().RequestLog(tag).size(), 1u);
        EXPECT_EQ(vtest::FileSha256(options.sFile), vtest::ExpectedBytesSha256(100000, 47));
    }
}

// Without tries asked for, a dropped link ends the fetch as before: one request, no file.
TEST(FetchRetry, OneTryByDefault)
{
    vantrel_test::TempDir dir;
    const std::string tag = vtest::UniqueTag();
    // Plain options instead of Retrying, because the default number of tries is what is tested.
    CFetchOptions options;
    options.sUrl = Py().Url("/bytes?size=300000&seed=48&cut=100000&tag=" + tag);
    options.sFile = dir.Path("once.bin").string();
    const CFetchResult r = Fetch(options);
    EXPECT_EQ(r.eKind, EFailureKind::ConnectionLost);
    EXPECT_EQ(r.nTries, 1u);
    EXPECT_TRUE(r.retries.empty());
    EXPECT_EQ(Py().RequestLog(tag).size(), 1u);
    // Unlike in CancelDuringTheWait, where retries were on and the partial file stayed, the 100000
    // bytes stored here are removed.
    EXPECT_FALSE(std::filesystem::exists(options.sFile));
}

}  // namespace
