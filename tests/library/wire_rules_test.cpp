// What an exchange puts on the wire and what it refuses to take from it: the request's header
// set per verb, response framing that cannot be trusted, and the error each kind of failure
// ends with, a cancel included. Every case runs in both drivers; the evidence is the test
// server's log and the bytes of the download file.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

// Each of these is a Win32 error code carried in an HRESULT: 0x80070000 plus the code, so 12152 =
// 0x2F78 gives 0x80072F78. The cast makes the value negative, which is what the `hr < 0` test in
// Execute relies on.
constexpr HRESULT kInvalidServerResponse = static_cast<HRESULT>(0x80072F78u);  // 12152
constexpr HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);          // 12153
constexpr HRESULT kRedirectFailed = static_cast<HRESULT>(0x80072F7Cu);         // 12156
constexpr HRESULT kHeaderSizeOverflow = static_cast<HRESULT>(0x80072F96u);     // 12182
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x80072EF1u);              // 12017
constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80070057u);       // 87

// Selects the driver: Sync runs SendRequestSync on a session without WINHTTP_FLAG_ASYNC, Async
// runs SendRequest on a session with it and takes the result from the completion.
enum class Mode { Sync, Async };

// Widens char by char without decoding, so it is right for ASCII text only. Targets built here
// meet that, because odd characters go through UrlEncode first.
std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// One server is shared by the tests, and so is its log. Requests are told apart by the tag in
// their query, not by their position in the log.
vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

// Records the completion and the notifications that the tests wait for.
class Client : public CSyncDownloader {
public:
    // Raw header text, so each line in it must bring its own "\r\n". Set it before the send, which
    // is when the text is built.
    std::wstring extraHeaders;  // appended to the library's header text

    // Execute passes this text to SendRequest itself in the asynchronous mode. Being virtual, it
    // also replaces the base's text wherever the base class builds its headers through this
    // method.
    std::wstring BuildRequestHeaders() const override
    {
        return CSyncDownloader::BuildRequestHeaders() + extraHeaders;
    }

    HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
    {
        {
            // Under the lock: once a waiter sees HANDLE_CLOSING it may destroy this object.
            std::lock_guard lock(m_mutex);
            // Recorded before the base acts on the notification, so a WaitForStatus can return
            // while the base is still handling that same status. Waiting for a status says that it
            // arrived, not that its work is done.
            m_seen.push_back(status);
            m_changed.notify_all();
        }
        return CSyncDownloader::OnStatusCallback(h, status, info, length);
    }

    // The base runs first and the result is recorded afterwards, so a test woken by
    // WaitForCompletion finds the base's completion work already done. The mutex is taken only
    // after the base returns, because it is not recursive and must not be held across code that
    // may call back into this class.
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        const HRESULT result = CSyncDownloader::OnOperationComplete(hr, h, s, i, l);
        std::lock_guard lock(m_mutex);
        // Keeps the result handed in, not the value the base returned. Each call appends, so a
        // second completion of one exchange shows up as a second entry.
        m_completions.push_back(hr);
        m_changed.notify_all();
        return result;
    }

    // False when the time runs out. Statuses are kept for the life of the object, so one that
    // arrived before the call satisfies the wait at once and no wakeup can be missed. It also
    // means a repeated status cannot be awaited a second time.
    bool WaitForStatus(DWORD status, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return std::find(m_seen.begin(), m_seen.end(), status) != m_seen.end();
        });
    }
    // Hides the base class's WaitForCompletion: this one waits for the entry made by
    // OnOperationComplete above and returns whether it came, not the exchange's result.
    bool WaitForCompletion(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return !m_completions.empty(); });
    }
    // Returns a copy made under the lock, so the caller can look at it while another thread is
    // still delivering notifications.
    std::vector<HRESULT> Completions()
    {
        std::lock_guard lock(m_mutex);
        return m_completions;
    }

private:
    // Guards m_seen and m_completions, which are written from callbacks and read by the test's
    // thread.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // In order of arrival, with repeats kept.
    std::vector<DWORD> m_seen;
    std::vector<HRESULT> m_completions;
};

// One exchange against the Python test server.
struct Exchange {
    Mode mode = Mode::Sync;
    // Goes into the query of every target that Target() builds, and Log() asks the server for the
    // requests carrying it.
    std::string tag = vtest::UniqueTag();
    std::string pathAndQuery;  // "/bytes?size=5"; the tag is added
    std::wstring verb = L"GET";
    std::wstring referrer;
    std::vector<std::wstring> acceptTypes;
    std::optional<std::string> uploadFile;  // its contents
    std::string optionalData;               // given to the send
    std::wstring extraHeaders;
    bool toFile = false;
    std::optional<std::string> existingFile;  // the download file before the exchange
    // Where the download resumes. It goes with existingFile, which must then hold that many bytes
    // already, as Resume sets up.
    ULONGLONG resumeOffset = 0;
    bool disableRedirects = false;
    // When not empty it is sent as it stands, without Target() adding the tag. A case that wants
    // its request found in the log has to build the tag in itself.
    std::wstring objectName;  // instead of the tagged path

    // Must stay declared above download: members are initialised in declaration order, and
    // download takes its path from this directory.
    vantrel_test::TempDir dir;
    std::filesystem::path download = dir.Path("download.bin");

    std::vector<vtest::LoggedRequest> Log() const { return Py().RequestLog(tag); }
    // Adds the tag with the separator the path needs: "/upload" becomes "/upload?tag=T", and
    // "/bytes?size=5" becomes "/bytes?size=5&tag=T".
    std::string Target() const
    {
        return pathAndQuery + (pathAndQuery.find('?') == std::string::npos ? "?" : "&") + "tag=" + tag;
    }
};

// Opens session, connection and request as the sample does and runs the exchange with the
// mode's driver; for the asynchronous driver the result is the completion's.
HRESULT Execute(Client& c, Exchange& run)
{
    // Session and connection are local while the client belongs to the caller and outlives them.
    // The request is therefore closed below, and in the asynchronous mode its last notification
    // awaited, before this function returns.
    CSession session;
    EXPECT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                 run.mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
              S_OK);
    CConnection connection;
    EXPECT_EQ(connection.Initialize(session, L"127.0.0.1", static_cast<INTERNET_PORT>(Py().Port())), S_OK);
    // Written before Initialize, so that the request already finds the old file: a resume
    // continues it, and a refused request must leave it alone.
    if (run.existingFile) {
        vtest::WriteFile(run.download.string(), *run.existingFile);
    }
    if (run.toFile) {
        c.m_sDownloadFile = run.download.wstring();
    }
    if (run.uploadFile) {
        const auto path = run.dir.Path("upload.bin");
        vtest::WriteFile(path.string(), *run.uploadFile);
        c.m_sUploadFile = path.wstring();
    }
    c.m_nResumeOffset = run.resumeOffset;
    c.m_bDisableRedirects = run.disableRedirects;
    c.extraHeaders = run.extraHeaders;
    // Holds pointers into run.acceptTypes, whose strings must not change before Initialize has
    // returned.
    std::vector<LPCWSTR> accept;
    for (const auto& type : run.acceptTypes) {
        accept.push_back(type.c_str());
    }
    // WinHTTP takes the accept types as an array ended by a null pointer. With no types, nullptr
    // is passed below instead of an array holding just the terminator.
    accept.push_back(nullptr);
    const std::wstring object = run.objectName.empty() ? Wide(run.Target()) : run.objectName;
    HRESULT hr = c.Initialize(connection, object.c_str(), run.verb.c_str(),
                              run.referrer.empty() ? nullptr : run.referrer.c_str(),
                              run.acceptTypes.empty() ? nullptr : accept.data(), 0);
    // A request refused here has sent nothing. ObjectNameOverTheLimit ends on this path, with
    // kInvalidParameter and no entry in the server's log.
    if (hr < 0) {
        return hr;
    }
    // Points straight into run.optionalData. The buffer has to stay in place until the exchange
    // ends, which holds because the asynchronous branch waits for the completion before returning.
    LPVOID optional = run.optionalData.empty() ? nullptr : run.optionalData.data();
    const auto optionalSize = static_cast<DWORD>(run.optionalData.size());
    if (run.mode == Mode::Sync) {
        hr = c.SendRequestSync(optional, optionalSize);
        c.Close();
        return hr;
    }
    hr = c.SendRequest(optional, optionalSize, c.BuildRequestHeaders());
    // Success from SendRequest means only that the exchange has started. Its outcome is the first
    // recorded completion, and if none comes within 60 seconds E_UNEXPECTED stands in, which
    // matches no expected result.
    if (hr >= 0) {
        EXPECT_TRUE(c.WaitForCompletion(60s)) << "no completion";
        const auto completions = c.Completions();
        hr = completions.empty() ? E_UNEXPECTED : completions[0];
    } else {
        // After a send that fails at once no completion is awaited, so the client's resources are
        // released here.
        c.ReleaseResources();
    }
    c.Close();
    // HANDLE_CLOSING is the last notification WinHTTP gives for a handle. Counting the completions
    // after it therefore also catches a second one that arrives late; none at all is allowed for a
    // send that failed at once.
    EXPECT_TRUE(c.WaitForStatus(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, 30s)) << "no HANDLE_CLOSING";
    EXPECT_LE(c.Completions().size(), 1u);
    return hr;
}

// Suffix for the generated test names. gtest accepts only letters, digits and underscores there,
// and each name must be unique within its suite.
std::string ModeName(Mode m)
{
    return m == Mode::Sync ? "_Sync" : "_Async";
}

// ---- the request's header set: nothing the caller did not ask for ----

struct HeaderSetCase {
    const char* name;
    // Changes a fresh Exchange whose mode and path "/upload" are already set.
    std::function<void(Exchange&)> prepare;
    // Every header the server must receive, lower-case name and value ("" = any value).
    std::vector<std::pair<std::string, std::string>> expected;
    // Compared by length and SHA-256, so an empty string demands that no body arrived.
    std::string body;  // what the server must receive as the body
};

// Built on the first call, so the instantiation below can ask for the size without depending on
// the order in which globals are initialised. The order of the entries matters only as the index
// that the test parameter carries.
const std::vector<HeaderSetCase>& HeaderSetCases()
{
    // Static, so that the lambdas below can name both bodies without capturing them.
    static const std::string kFileBody = std::string(9000, 'f');
    static const std::string kOptional(300, 'o');
    static const std::vector<HeaderSetCase> cases = {
        {"Get", [](Exchange&) {}, {}, ""},
        {"Head", [](Exchange& run) { run.verb = L"HEAD"; }, {}, ""},
        {"Delete", [](Exchange& run) { run.verb = L"DELETE"; }, {}, ""},
        {"GetWithAcceptTypesAndReferrer",
         [](Exchange& run) {
             // Two types must go out as one header line, joined by a comma and a space. Two
             // separate Accept lines would put the name into the received list twice and fail the
             // comparison.
             run.acceptTypes = {L"text/html", L"application/json"};
             run.referrer = L"http://referrer.test/page";
         },
         {{"accept", "text/html, application/json"}, {"referer", "http://referrer.test/page"}},
         ""},
        {"GetWithAFileBody",
         [](Exchange& run) { run.uploadFile = std::string(50, 'g'); },
         {{"content-length", "50"}},
         std::string(50, 'g')},
        {"PostWithoutBody", [](Exchange& run) { run.verb = L"POST"; }, {{"content-length", "0"}}, ""},
        {"PutWithoutBody", [](Exchange& run) { run.verb = L"PUT"; }, {{"content-length", "0"}}, ""},
        {"PostWithOptionalData",
         [](Exchange& run) {
             run.verb = L"POST";
             run.optionalData = kOptional;
         },
         {{"content-length", "300"}},
         kOptional},
        {"PutWithAFileBody",
         [](Exchange& run) {
             run.verb = L"PUT";
             run.uploadFile = kFileBody;
         },
         {{"content-length", "9000"}},
         kFileBody},
        {"PutWithAcceptTypeAndReferrer",
         [](Exchange& run) {
             run.verb = L"PUT";
             run.uploadFile = kFileBody;
             run.acceptTypes = {L"*/*"};
             run.referrer = L"http://referrer.test/";
         },
         {{"content-length", "9000"}, {"accept", "*/*"}, {"referer", "http://referrer.test/"}},
         kFileBody},
        {"PostWithTheCallersContentType",
         [](Exchange& run) {
             run.verb = L"POST";
             run.optionalData = kOptional;
             // The caller's line must arrive beside the library's own headers, and no default
             // Content-Type may be added to it.
             run.extraHeaders = L"Content-Type: application/json\r\n";
         },
         {{"content-length", "300"}, {"content-type", "application/json"}},
         kOptional},
        {"GetWithTheCallersAcceptHeader",
         [](Exchange& run) { run.extraHeaders = L"Accept: image/png\r\n"; },
         {{"accept", "image/png"}},
         ""},
    };
    return cases;
}

// The parameter is an index into HeaderSetCases() and not the case itself, which keeps the
// std::function members out of gtest's parameter handling.
class HeaderSet : public ::testing::TestWithParam<std::tuple<size_t, Mode>> {};

TEST_P(HeaderSet, IsExactlyWhatTheCallerAskedFor)
{
    const HeaderSetCase& tc = HeaderSetCases()[std::get<0>(GetParam())];
    Client c;
    Exchange run;
    run.mode = std::get<1>(GetParam());
    run.pathAndQuery = "/upload";
    tc.prepare(run);
    ASSERT_EQ(Execute(c, run), S_OK);
    const auto log = run.Log();
    ASSERT_EQ(log.size(), 1u);
    // A copy, because the table is shared by all runs. Host and User-Agent are added here since
    // they belong to every request; the port is part of Host because it is not the default one.
    auto expected = tc.expected;
    expected.emplace_back("host", "127.0.0.1:" + std::to_string(Py().Port()));
    expected.emplace_back("user-agent", "vantrel-test");
    std::vector<std::string> wantNames, gotNames;
    for (const auto& [name, value] : expected) {
        wantNames.push_back(name);
        if (!value.empty()) {
            EXPECT_EQ(log[0].Header(name), value) << name;
        }
    }
    // Goes through the headers as a list and not as a map, so that a header sent twice is counted
    // twice.
    for (const auto& [name, value] : log[0].headerList) {
        std::string lower = name;
        // The unsigned char parameter matters: std::tolower is undefined for a negative char value
        // other than EOF.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        gotNames.push_back(lower);
    }
    // Sorting both lists makes the order of headers irrelevant while extra, absent and repeated
    // names still count: {"accept", "host"} does not equal {"accept", "accept", "host"}.
    std::sort(wantNames.begin(), wantNames.end());
    std::sort(gotNames.begin(), gotNames.end());
    EXPECT_EQ(gotNames, wantNames);
    EXPECT_EQ(log[0].bodyLength, tc.body.size());
    EXPECT_EQ(log[0].bodySha256, vtest::Sha256Hex(tc.body));
    EXPECT_EQ(log[0].method, std::string(run.verb.begin(), run.verb.end()));
}

INSTANTIATE_TEST_SUITE_P(BothModes, HeaderSet,
                         ::testing::Combine(::testing::Range<size_t>(0, HeaderSetCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         [](const auto& info) {
                             // Gives names such as "PutWithAFileBody_Async", so a failure shows
                             // both the case and the driver.
                             return std::string(HeaderSetCases()[std::get<0>(info.param)].name) +
                                    ModeName(std::get<1>(info.param));
                         });

// ---- responses: framing, ranges, sizes, redirects; each ends with its own error ----

struct ResponseCase {
    const char* name;
    std::function<void(Exchange&)> prepare;
    HRESULT hr;
    // An empty string is not the same as nullopt: LargestLengthOnHead expects a file that exists
    // with no bytes in it, while {} expects no file.
    std::optional<std::string> file;  // the download file afterwards; nullopt: gone
    // 2 where a redirect is followed, 0 where the request is refused before it is sent.
    size_t requests = 1;              // requests in the server's log
};

// A body of 5 bytes whose Content-Length lines are given; the server closes after it.
std::string Lengths(std::initializer_list<const char*> values)
{
    // The body stays 5 bytes whatever the headers claim. Each value becomes a header parameter of
    // its own, so {"5", "5"} gives two Content-Length lines and {"5, 5"} gives one line holding a
    // list.
    std::string q = "/bytes?size=5&seed=30&nolength=1";
    for (const char* v : values) {
        q += "&header=Content-Length:" + vtest::UrlEncode(v);
    }
    return q;
}

// HEAD is for lengths that no real body could match: as its response has no body,
// 9223372036854775807 can be accepted there, while one more is refused for the number itself.
void FramedDownload(Exchange& run, std::initializer_list<const char*> values, const std::wstring& verb = L"GET")
{
    run.toFile = true;
    run.verb = verb;
    run.pathAndQuery = Lengths(values);
}

// Resumes at 5 into a file holding the first 5 of 10 bytes; the server's 206 carries the
// given Content-Range (or the right one) with the right bytes.
void Resume(Exchange& run, const char* contentRange)
{
    // The file's 5 bytes and the offset 5 belong together. An accepted range appends bytes 5 to 9
    // and gives kWhole; a refused one must leave the file at kKept, so a later resume is still
    // possible.
    run.toFile = true;
    run.existingFile = vtest::ExpectedBytes(5, 31);
    run.resumeOffset = 5;
    run.pathAndQuery = "/bytes?size=10&seed=31";
    // With nullptr the server's own Content-Range is used. Any other text is handed to the server
    // through the crange parameter, including the "none" of RangeMissing.
    if (contentRange) {
        run.pathAndQuery += "&crange=" + vtest::UrlEncode(contentRange);
    }
}

// The target is encoded so that its own "?" and "&" stay inside the "to" parameter. A pad of 0
// leaves that parameter out.
std::string Redirect(const std::string& to, size_t pad = 0)
{
    return "/redirect?code=302&to=" + vtest::UrlEncode(to) + (pad ? "&pad=" + std::to_string(pad) : "");
}

// Sizes and seeds must match the queries: seed 30 is the one in Lengths, seed 31 the one in
// Resume. These stand above ResponseCases because its table copies them when it is first built.
const std::string kFive = vtest::ExpectedBytes(5, 30);
const std::string kWhole = vtest::ExpectedBytes(10, 31);
const std::string kKept = vtest::ExpectedBytes(5, 31);

// Cases sit in pairs around each boundary, such as 60 and 101 KiB for a header line. A refused
// Content-Length ends with kInvalidServerResponse and no file, a refused Content-Range with
// kInvalidHeader and the old bytes kept.
const std::vector<ResponseCase>& ResponseCases()
{
    static const std::vector<ResponseCase> cases = {
        // Content-Length: one number, the same number repeated, or the framing is refused.
        {"OneLength", [](Exchange& run) { FramedDownload(run, {"5"}); }, S_OK, kFive},
        {"LeadingZeros", [](Exchange& run) { FramedDownload(run, {"005"}); }, S_OK, kFive},
        {"SameLengthTwice", [](Exchange& run) { FramedDownload(run, {"5", "5"}); }, S_OK, kFive},
        {"SameLengthAsAList", [](Exchange& run) { FramedDownload(run, {"5, 5"}); }, S_OK, kFive},
        {"TwoLengthsTheLongerLast", [](Exchange& run) { FramedDownload(run, {"5", "6"}); }, kInvalidServerResponse, {}},
        {"TwoLengthsTheShorterLast", [](Exchange& run) { FramedDownload(run, {"6", "5"}); }, kInvalidServerResponse, {}},
        {"TwoLengthsInAList", [](Exchange& run) { FramedDownload(run, {"5, 6"}); }, kInvalidServerResponse, {}},
        {"LengthNotANumber", [](Exchange& run) { FramedDownload(run, {"five"}); }, kInvalidServerResponse, {}},
        {"LengthEmpty", [](Exchange& run) { FramedDownload(run, {""}); }, kInvalidServerResponse, {}},
        {"LengthWithASign", [](Exchange& run) { FramedDownload(run, {"+5"}); }, kInvalidServerResponse, {}},
        {"LengthNegative", [](Exchange& run) { FramedDownload(run, {"-5"}); }, kInvalidServerResponse, {}},
        {"LengthInHex", [](Exchange& run) { FramedDownload(run, {"0x5"}); }, kInvalidServerResponse, {}},
        {"LengthWithTrailingLetters", [](Exchange& run) { FramedDownload(run, {"5abc"}); }, kInvalidServerResponse, {}},
        {"LengthOfTwoTo63", [](Exchange& run) { FramedDownload(run, {"9223372036854775808"}); }, kInvalidServerResponse, {}},
        {"LengthOfTwentyDigits", [](Exchange& run) { FramedDownload(run, {"12345678901234567890"}); }, kInvalidServerResponse, {}},
        {"LargestLengthOnHead",
         [](Exchange& run) { FramedDownload(run, {"9223372036854775807"}, L"HEAD"); }, S_OK, ""},
        {"LengthOfTwoTo63OnHead",
         [](Exchange& run) { FramedDownload(run, {"9223372036854775808"}, L"HEAD"); }, kInvalidServerResponse, {}},

        // A 206 to a resume: the Content-Range must name exactly the bytes from the offset on.
        {"RangeAnswered", [](Exchange& run) { Resume(run, nullptr); }, S_OK, kWhole},
        {"RangeUnitCapitalised", [](Exchange& run) { Resume(run, "Bytes 5-9/10"); }, S_OK, kWhole},
        {"RangeUnitUpperCase", [](Exchange& run) { Resume(run, "BYTES 5-9/10"); }, S_OK, kWhole},
        {"RangeOfUnknownTotal", [](Exchange& run) { Resume(run, "bytes 5-9/*"); }, S_OK, kWhole},
        {"RangeMissing", [](Exchange& run) { Resume(run, "none"); }, kInvalidHeader, kKept},
        {"RangeOpenEnded", [](Exchange& run) { Resume(run, "bytes 5-"); }, kInvalidHeader, kKept},
        {"RangeWithoutTotal", [](Exchange& run) { Resume(run, "bytes 5-9"); }, kInvalidHeader, kKept},
        {"RangeWithAnEmptyTotal", [](Exchange& run) { Resume(run, "bytes 5-9/"); }, kInvalidHeader, kKept},
        {"RangeEndingBeforeItStarts", [](Exchange& run) { Resume(run, "bytes 5-4/10"); }, kInvalidHeader, kKept},
        {"RangeEndingPastTheTotal", [](Exchange& run) { Resume(run, "bytes 5-10/10"); }, kInvalidHeader, kKept},
        {"RangeAtAnotherOffset", [](Exchange& run) { Resume(run, "bytes 4-9/10"); }, kInvalidHeader, kKept},
        {"RangeUnsatisfied", [](Exchange& run) { Resume(run, "bytes */10"); }, kInvalidHeader, kKept},
        {"RangeOfAnotherUnit", [](Exchange& run) { Resume(run, "items 5-9/10"); }, kInvalidHeader, kKept},
        {"RangeWithTrailingText", [](Exchange& run) { Resume(run, "bytes 5-9/10 x"); }, kInvalidHeader, kKept},
        {"RangeShorterThanTheBody", [](Exchange& run) { Resume(run, "bytes 5-7/10"); }, kInvalidHeader, kKept},

        // Header sizes: a block or a single line over the limit.
        {"LongHeaderLineUnderTheLimit",
         [](Exchange& run) {
             run.toFile = true;
             run.pathAndQuery = "/bytes?size=5&seed=30&longheader_kib=60";
         },
         S_OK, kFive},
        {"HeaderLineOverTheLimit",
         [](Exchange& run) {
             run.toFile = true;
             run.pathAndQuery = "/bytes?size=5&seed=30&longheader_kib=101";
         },
         kHeaderSizeOverflow, {}},
        {"HeaderBlockOverTheLimit",
         [](Exchange& run) {
             run.toFile = true;
             run.pathAndQuery = "/bytes?size=5&seed=30&bigheaders=1";
         },
         kHeaderSizeOverflow, {}},

        // Redirects: a Location that cannot be followed fails the redirect.
        {"LongLocationFollowed",
         [](Exchange& run) {
             run.toFile = true;
             // The tag is placed in the target as well, because the followed URL comes from the
             // Location and not from Target(). Both requests are then logged under it, which makes
             // the expected count 2.
             run.pathAndQuery = Redirect("/bytes?size=5&seed=30&tag=" + run.tag, 8000);
         },
         S_OK, kFive, 2},
        {"LocationTooLong",
         [](Exchange& run) {
             run.toFile = true;
             // Only the redirect itself is logged here: the overlong Location fails the exchange
             // before a second request goes out.
             run.pathAndQuery = Redirect("/bytes?size=5&seed=30&tag=" + run.tag, 70000);
         },
         kRedirectFailed, {}},
        {"LocationOfAnotherScheme",
         [](Exchange& run) {
             run.toFile = true;
             run.pathAndQuery = Redirect("ftp://127.0.0.1/bytes?tag=" + run.tag);
         },
         kRedirectFailed, {}},
        {"LocationNotAUrl",
         [](Exchange& run) {
             run.toFile = true;
             // The bracket of the IPv6 literal is left open, so the text cannot be parsed as a URL
             // even though its scheme is fine.
             run.pathAndQuery = Redirect("http://[::1/bytes?tag=" + run.tag);
         },
         kRedirectFailed, {}},
        {"UnusableLocationWithRedirectsOff",
         [](Exchange& run) {
             // With redirects off the Location is not judged at all. The 302 is then simply a
             // response that is no download, and ends with kInvalidHeader as a 404 does, not with
             // kRedirectFailed.
             run.toFile = true;
             run.disableRedirects = true;
             run.pathAndQuery = Redirect("ftp://127.0.0.1/bytes?tag=" + run.tag);
         },
         kInvalidHeader, {}},

        // The caller's object name: a long one goes out, one over the limit is refused at once.
        {"LongObjectName",
         [](Exchange& run) {
             run.toFile = true;
             run.pathAndQuery = "/bytes?size=5&seed=30";
             // Starts from Target() so that the tag is in the name and the request can be found in
             // the log. The padding of 60000 here and 70000 below lies on either side of the
             // limit.
             run.objectName = Wide(run.Target() + "&pad=" + std::string(60000, 'p'));
         },
         S_OK, kFive},
        {"ObjectNameOverTheLimit",
         [](Exchange& run) {
             run.toFile = true;
             // Proves that the refusal comes before the download file is touched: these bytes must
             // still be there afterwards, with no request in the log.
             run.existingFile = "untouched";
             run.pathAndQuery = "/bytes?size=5&seed=30";
             run.objectName = Wide(run.Target() + "&pad=" + std::string(70000, 'p'));
         },
         kInvalidParameter, "untouched", 0},
    };
    return cases;
}

class Response : public ::testing::TestWithParam<std::tuple<size_t, Mode>> {};

TEST_P(Response, EndsAsItShould)
{
    const ResponseCase& tc = ResponseCases()[std::get<0>(GetParam())];
    Client c;
    Exchange run;
    run.mode = std::get<1>(GetParam());
    tc.prepare(run);
    const HRESULT hr = Execute(c, run);
    EXPECT_EQ(hr, tc.hr) << std::hex << "0x" << hr;
    // Checked after Execute has closed the request, so the file is in its final state.
    if (tc.file) {
        ASSERT_TRUE(std::filesystem::exists(run.download));
        EXPECT_EQ(vtest::ReadFile(run.download.string()), *tc.file);
    } else {
        EXPECT_FALSE(std::filesystem::exists(run.download));
    }
    EXPECT_EQ(run.Log().size(), tc.requests);
}

INSTANTIATE_TEST_SUITE_P(BothModes, Response,
                         ::testing::Combine(::testing::Range<size_t>(0, ResponseCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         [](const auto& info) {
                             return std::string(ResponseCases()[std::get<0>(info.param)].name) +
                                    ModeName(std::get<1>(info.param));
                         });

// The table's case proves that this length is accepted; this test proves that the value survives
// parsing. A detour through double would round it to 9223372036854775808.
TEST(Response, TheLargestLengthIsReadExactly)
{
    for (Mode mode : {Mode::Sync, Mode::Async}) {
        Client c;
        Exchange run;
        run.mode = mode;
        FramedDownload(run, {"9223372036854775807"}, L"HEAD");
        ASSERT_EQ(Execute(c, run), S_OK);
        EXPECT_EQ(c.m_ContentLength, 9223372036854775807ull);
    }
}

// ---- a cancel ends as cancelled, whatever it meets ----

enum class Closer { Close, CloseHandle };

// One situation for a cancel to hit. The query has to keep the exchange in that situation for
// longer than the largest delay of the test, or the cancel would meet a finished exchange.
struct CancelCase {
    const char* name;
    std::string query;
    double speedLimit = 0;
    // Must be a status that arrives before the awaited situation ends. With the headers held back
    // for 5 seconds, RESPONSE_RECEIVED would come too late, so that case counts from REQUEST_SENT.
    DWORD after = WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED;  // the delays count from here
    size_t upload = 0;  // a PUT of this many bytes from a file
};

// The timings leave room for the longest delay of 260 ms. The upload, for example, is 20 MiB taken
// 65536 bytes every 5 ms: 320 pieces, about 1.6 seconds.
const std::vector<CancelCase>& CancelCases()
{
    static const std::vector<CancelCase> cases = {
        // 8096-byte reads at 40 bytes per millisecond: a pause of about 200 ms after each.
        {"InASpeedLimitPause", "/bytes?size=2000000&seed=3", 40},
        {"WhileAReadWaits", "/bytes?size=300000&seed=3&stall_after=20000&stall_ms=5000"},
        {"WhileTheBodyFlows", "/bytes?size=20000000&seed=3&trickle=65536&trickle_ms=5"},
        {"WhileTheResponseIsAwaited", "/bytes?size=1000&delay_headers_ms=5000", 0,
         WINHTTP_CALLBACK_STATUS_REQUEST_SENT},
        {"WhileTheRequestBodyGoesOut", "/upload?read_trickle=65536&read_trickle_ms=5", 0,
         WINHTTP_CALLBACK_STATUS_REQUEST_SENT, 20u << 20},
    };
    return cases;
}

// Five cases, two drivers and two ways to close give 20 tests, and each one cancels at four
// delays.
class Cancel : public ::testing::TestWithParam<std::tuple<size_t, Mode, Closer>> {};

TEST_P(Cancel, EndsWithOperationCancelled)
{
    const CancelCase& tc = CancelCases()[std::get<0>(GetParam())];
    const Mode mode = std::get<1>(GetParam());
    const Closer closer = std::get<2>(GetParam());
    // Several points after the response's headers, so that the cancel meets each step.
    for (auto delay : {0ms, 30ms, 110ms, 260ms}) {
        SCOPED_TRACE(delay.count());
        // A new client for every delay, because it keeps the statuses and completions it has seen
        // and old ones would satisfy the waits below.
        Client c;
        Exchange run;
        run.mode = mode;
        run.toFile = true;
        run.existingFile = "to be replaced";
        run.pathAndQuery = tc.query;
        // The steps of Execute are repeated here, because the cancel has to come between the start
        // of the exchange and its end, and Execute returns only after the end.
        CSession session;
        ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                     mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
                  S_OK);
        CConnection connection;
        ASSERT_EQ(connection.Initialize(session, L"127.0.0.1", static_cast<INTERNET_PORT>(Py().Port())), S_OK);
        vtest::WriteFile(run.download.string(), *run.existingFile);
        c.m_sDownloadFile = run.download.wstring();
        c.m_dSpeedLimit = tc.speedLimit;
        if (tc.upload != 0) {
            const auto path = run.dir.Path("upload.bin");
            vtest::WriteFile(path.string(), std::string(tc.upload, 'u'));
            c.m_sUploadFile = path.wstring();
        }
        ASSERT_EQ(c.Initialize(connection, Wide(run.Target()).c_str(), tc.upload ? L"PUT" : L"GET", nullptr,
                               nullptr, 0),
                  S_OK);
        // Copied before the exchange starts, so that the cancel below works on its own value and
        // does not read the member while the exchange is running.
        const HINTERNET request = c.m_hInternet;

        // Stays in place if no result is ever stored, and then fails the comparison with
        // kCancelled.
        HRESULT hr = E_UNEXPECTED;
        std::thread blocking;
        if (mode == Mode::Sync) {
            // SendRequestSync blocks until the exchange ends, so it gets a thread of its own and
            // this one stays free to cancel. That thread writes hr, which is read only after the
            // join.
            blocking = std::thread([&] { hr = c.SendRequestSync(nullptr, 0); });
        } else {
            ASSERT_EQ(c.SendRequest(nullptr, 0, c.BuildRequestHeaders()), S_OK);
        }
        // Works for both drivers, since the client records its status notifications in either
        // mode.
        ASSERT_TRUE(c.WaitForStatus(tc.after, 30s));
        // In the speed limit case, with full reads, the first pause lasts until about 200 ms after
        // the send: 30 and 110 ms fall inside it and 260 ms in the next one.
        std::this_thread::sleep_for(delay);
        if (closer == Closer::Close) {
            c.Close();
        } else {
            WinHttpCloseHandle(request);  // as the sample cancels: the handle, not the object
        }
        if (mode == Mode::Sync) {
            blocking.join();
        } else {
            ASSERT_TRUE(c.WaitForCompletion(30s));
            ASSERT_TRUE(c.WaitForStatus(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, 30s));
            const auto completions = c.Completions();
            // Exactly one, where Execute allows none: the send has succeeded, so the cancel must
            // be reported, and reported once. The wait for HANDLE_CLOSING above makes the count
            // final.
            ASSERT_EQ(completions.size(), 1u);
            hr = completions[0];
        }
        EXPECT_EQ(hr, kCancelled) << std::hex << "0x" << hr;
        // The file that was there is untouched, and nothing is left beside it.
        EXPECT_EQ(vtest::ReadFile(run.download.string()), *run.existingFile);
        // Lists the exchange's own directory, so a partly received body left under some other name
        // would show up. The upload source is the test's own file and is allowed.
        for (const auto& entry : std::filesystem::directory_iterator(run.dir.Path(""))) {
            EXPECT_TRUE(entry.path() == run.download || entry.path().filename() == "upload.bin")
                << entry.path();
        }
        c.Close();
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, Cancel,
                         ::testing::Combine(::testing::Range<size_t>(0, CancelCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async),
                                            ::testing::Values(Closer::Close, Closer::CloseHandle)),
                         [](const auto& info) {
                             return std::string(CancelCases()[std::get<0>(info.param)].name) +
                                    ModeName(std::get<1>(info.param)) +
                                    (std::get<2>(info.param) == Closer::Close ? "_Close" : "_CloseHandle");
                         });

}  // namespace
