// The one-call API against real servers on loopback: every case runs through the blocking
// call and through the started operation (the notification-driven driver), and is judged by
// the bytes on disk or in memory and by what reached the server.
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "library/Fetch.h"
#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

// Chooses between the two calls in RunIn. The table of cases does not know about it, so one row
// states what both must do.
enum class Form { Blocking, Started };

// Only the initializer matters: it registers the environment before main runs the tests.
// GoogleTest owns the object from then on and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vantrel_test::UntrustingEnvironment);

// The log of this server gathers the requests of all cases, so a check that nothing was sent means
// something only when it asks for the case's own tag.
vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

vtest::PythonServer& Tls()
{
    return vtest::PythonServer::SharedTls();
}

// Returns once the fetch has ended, in either form. The started form copies the result out,
// because the operation that holds it is destroyed on return.
CFetchResult RunIn(Form form, CFetchClient& client, const CFetchOptions& options)
{
    if (form == Form::Blocking) {
        return client.Fetch(options);
    }
    CFetchOperation operation = client.Start(options);
    return operation.Result();
}

// What one run of a case needs, made afresh for each run: a new directory and a new tag keep files
// and log entries of one run out of the next. It has to outlive the fetch, since the options may
// point into it.
struct Scenario {
    vantrel_test::TempDir dir;
    std::string tag = vtest::UniqueTag();
    CFetchOptions options;
    std::string upload;  // the memory body, kept alive for the fetch
    // Adds the tag last, so a query given here needs no "&" at its end, and the request can be
    // found in the log.
    std::string Bytes(const std::string& query) const { return Py().Url("/bytes?" + query + "&tag=" + tag); }
    std::string File(const std::string& name) const { return dir.Path(name).string(); }
};

// setUp fills the scenario before the fetch and check looks at it afterwards. A row whose kind
// says everything leaves check null.
struct Case {
    const char* what;
    std::function<void(Scenario&)> setUp;
    EFailureKind kind;
    std::function<void(Scenario&, const CFetchResult&)> check;
};

const std::vector<Case>& Cases()
{
    // Built once, on the first call, and used for both forms. The rows keep no state of their own;
    // whatever a run changes lies in the Scenario passed to them.
    static const std::vector<Case> cases = {
        {"into a file",
         [](Scenario& s) {
             s.options.sUrl = s.Bytes("size=300000&seed=1");
             s.options.sFile = s.File("out.bin");
         },
         EFailureKind::NoFailure,
         [](Scenario& s, const CFetchResult& r) {
             // The seed and size in the URL fix the content, so the expected hash can be worked
             // out here without asking the server.
             EXPECT_EQ(vtest::FileSha256(s.File("out.bin")), vtest::ExpectedBytesSha256(300000, 1));
             EXPECT_EQ(r.nBytesReceived, 300000u);
             EXPECT_EQ(r.nStatusCode, 200);
             EXPECT_TRUE(r.body.empty());
             EXPECT_EQ(r.sText, "success");
         }},
        {"into memory, a UTF-8 path and query, the fragment kept back",
         [](Scenario& s) { s.options.sUrl = Py().Url("/bytes/d%C3%A9j%C3%A0?size=70000&seed=2&tag=" + s.tag + "#part"); },
         EFailureKind::NoFailure,
         [](Scenario& s, const CFetchResult& r) {
             EXPECT_EQ(vtest::Sha256Hex(std::string(r.body.begin(), r.body.end())), vtest::ExpectedBytesSha256(70000, 2));
             const auto log = Py().RequestLog(s.tag);
             ASSERT_EQ(log.size(), 1u);
             // A fragment is for the client alone and has no place in a request, so no '#' may
             // show up in the target.
             EXPECT_EQ(log[0].target.find('#'), std::string::npos);
             EXPECT_EQ(log[0].method, "GET");
         }},
        {"PUT of a file with Basic at once",
         [](Scenario& s) {
             vtest::WriteFile(s.File("up.bin"), vtest::ExpectedBytes(90000, 3));
             s.options.sUrl = Py().Url("/auth/basic?user=me&pass=s%C3%A9cret&tag=" + s.tag);
             s.options.sUploadFile = s.File("up.bin");
             s.options.sUserName = "me";
             // The literal is split because a hex escape takes every hex digit that follows:
             // unsplit, the 'c' of "cret" would become part of \xA9. The two bytes are the UTF-8
             // form of the %C3%A9 in the URL.
             s.options.sPassword = "s\xC3\xA9" "cret";
             s.options.bBasicAtOnce = true;
         },
         EFailureKind::NoFailure,
         [](Scenario& s, const CFetchResult&) {
             const auto log = Py().RequestLog(s.tag);
             // With bBasicAtOnce the login goes out with the first request. A single entry shows
             // that the file was not sent once in vain and then again after a challenge.
             ASSERT_EQ(log.size(), 1u);
             EXPECT_EQ(log[0].method, "PUT");
             EXPECT_EQ(log[0].auth, "ok");
             EXPECT_EQ(log[0].bodySha256, vtest::ExpectedBytesSha256(90000, 3));
         }},
        {"POST from memory, credentials only after the challenge",
         [](Scenario& s) {
             s.upload = "name=value&other=1";
             s.options.sUrl = Py().Url("/auth/digest?user=me&pass=pw&tag=" + s.tag);
             s.options.sMethod = "POST";
             // The options take a bare pointer and a length, so the text is kept in the Scenario,
             // which lives until the checks are done.
             s.options.pUploadData = s.upload.data();
             s.options.nUploadDataSize = s.upload.size();
             s.options.sUserName = "me";
             s.options.sPassword = "pw";
         },
         EFailureKind::NoFailure,
         [](Scenario& s, const CFetchResult&) {
             const auto log = Py().RequestLog(s.tag);
             // Digest needs a nonce from the server, so the first request cannot carry a valid
             // login. The second one answers the challenge.
             ASSERT_EQ(log.size(), 2u);
             EXPECT_NE(log[0].auth, "ok");
             EXPECT_EQ(log[1].method, "POST");
             EXPECT_EQ(log[1].auth, "ok");
             // The second request must carry the body from its first byte, whatever was already
             // sent with the first.
             EXPECT_EQ(log[1].bodySha256, vtest::Sha256Hex(s.upload));
         }},
        {"resume at the file's size",
         [](Scenario& s) {
             // The file holds the first 120000 bytes that the server will give for seed 4, so a
             // right resume ends with the hash of the full 200000.
             vtest::WriteFile(s.File("out.bin"), vtest::ExpectedBytes(120000, 4));
             s.options.sUrl = s.Bytes("size=200000&seed=4");
             s.options.sFile = s.File("out.bin");
             s.options.bResumeAtFileSize = true;
         },
         EFailureKind::NoFailure,
         [](Scenario& s, const CFetchResult& r) {
             EXPECT_EQ(vtest::FileSha256(s.File("out.bin")), vtest::ExpectedBytesSha256(200000, 4));
             EXPECT_EQ(r.nResumeOffset, 120000u);
             // Only the rest is counted: 200000 - 120000 = 80000.
             EXPECT_EQ(r.nBytesReceived, 80000u);
             EXPECT_EQ(r.nStatusCode, 206);
             // The test wrote the file itself, so no earlier fetch could have left a validator
             // with it. The resume goes ahead unverified, and either of the two reasons for that
             // is accepted.
             EXPECT_TRUE(r.eResume == EFetchResume::NotVerifiedNoValidator ||
                         r.eResume == EFetchResume::NotVerifiedNoAttributes);
             const auto log = Py().RequestLog(s.tag);
             ASSERT_EQ(log.size(), 1u);
             EXPECT_EQ(log[0].Header("range"), "bytes=120000-");
         }},
        {"resume past the file's end: nothing touched, nothing sent",
         [](Scenario& s) {
             vtest::WriteFile(s.File("out.bin"), "12345");
             s.options.sUrl = s.Bytes("size=200000&seed=4");
             s.options.sFile = s.File("out.bin");
             // The file has 5 bytes, so 5 would be its end and 6 is the first offset past it.
             s.options.nResumeOffset = 6;
         },
         EFailureKind::Other,
         [](Scenario& s, const CFetchResult& r) {
             EXPECT_EQ(r.sText, "the resume offset lies past the end of the download file " + s.File("out.bin"));
             EXPECT_EQ(vtest::ReadFile(s.File("out.bin")), "12345");
             EXPECT_TRUE(Py().RequestLog(s.tag).empty());
         }},
        {"redirects off: the 302 is the answer",
         [](Scenario& s) {
             // The slash of the target is escaped because it travels inside the query.
             s.options.sUrl = Py().Url("/redirect?to=%2Fhello&tag=" + s.tag);
             s.options.bFollowRedirects = false;
         },
         EFailureKind::HttpStatus,
         [](Scenario& s, const CFetchResult& r) {
             // A redirect that is not followed counts as a failure of kind HttpStatus, even though
             // the caller asked for it; the status code tells the two apart.
             EXPECT_EQ(r.nStatusCode, 302);
             EXPECT_EQ(r.sText, "the server answered 302 Found");
             EXPECT_EQ(Py().RequestLog(s.tag).size(), 1u);
         }},
        {"through a proxy with Basic",
         [](Scenario& s) {
             s.options.sUrl = s.Bytes("size=5000&seed=5");
             s.options.sProxy = vtest::Squid::Shared().HostPort();
             s.options.sProxyUserName = vtest::Squid::Shared().User();
             s.options.sProxyPassword = vtest::Squid::Shared().Password();
         },
         EFailureKind::NoFailure,
         [](Scenario& s, const CFetchResult& r) {
             EXPECT_EQ(vtest::Sha256Hex(std::string(r.body.begin(), r.body.end())), vtest::ExpectedBytesSha256(5000, 5));
             // The origin server sees one request: any exchange about the proxy's login stays
             // between client and proxy.
             EXPECT_EQ(Py().RequestLog(s.tag).size(), 1u);
         }},
        {"the proxy refuses the password",
         [](Scenario& s) {
             s.options.sUrl = s.Bytes("size=5000&seed=5");
             s.options.sProxy = vtest::Squid::Shared().HostPort();
             s.options.sProxyUserName = vtest::Squid::Shared().User();
             s.options.sProxyPassword = "wrong";
         },
         EFailureKind::LoginRefused,
         [](Scenario& s, const CFetchResult& r) {
             EXPECT_EQ(r.sText, "the proxy refused the login (407 Proxy Authentication Required)");
             // The proxy refuses before it passes anything on, so the origin's log stays empty.
             EXPECT_TRUE(Py().RequestLog(s.tag).empty());
         }},
        {"https with the CA from the options",
         [](Scenario& s) {
             s.options.sUrl = Tls().Url("/hello");
             s.options.sCaFile = vtest::TestCerts::Shared().CaFile();
         },
         EFailureKind::NoFailure,
         [](Scenario&, const CFetchResult& r) {
             EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "hello from vantrel-testserver\n");
         }},
        {"https with the CA directory from the options",
         [](Scenario& s) {
             s.options.sUrl = Tls().Url("/hello");
             s.options.sCaDirectory = vtest::TestCerts::Shared().CaDir();
         },
         EFailureKind::NoFailure, nullptr},
        {"https without: the environment's trust refuses it",
         [](Scenario& s) { s.options.sUrl = Tls().Url("/hello"); }, EFailureKind::CertificateNotTrusted,
         [](Scenario&, const CFetchResult& r) {
             // The text names host and port, and the port is chosen at run time, so the expected
             // text is put together here.
             EXPECT_EQ(r.sText, "the certificate of 127.0.0.1 port " + std::to_string(Tls().Port()) +
                                    " is from an untrusted authority");
         }},
        {"a missing CA file", [](Scenario& s) {
             s.options.sUrl = Tls().Url("/hello");
             // No file of this name is created in the new directory. The result is the file error,
             // not a certificate error.
             s.options.sCaFile = s.File("none.pem");
         },
         EFailureKind::Other, [](Scenario&, const CFetchResult& r) { EXPECT_EQ(r.sText, "the file was not found"); }},
        {"CR LF in the URL: refused before anything is sent",
         [](Scenario& s) { s.options.sUrl = s.Bytes("size=10") + "\r\nX-Evil: 1"; }, EFailureKind::MalformedUrl,
         [](Scenario& s, const CFetchResult&) { EXPECT_TRUE(Py().RequestLog(s.tag).empty()); }},
        {"bytes that are no UTF-8 in the URL",
         [](Scenario& s) { s.options.sUrl = s.Bytes("size=10&x=\xFF"); }, EFailureKind::Other,
         [](Scenario& s, const CFetchResult&) { EXPECT_TRUE(Py().RequestLog(s.tag).empty()); }},
        {"ftp", [](Scenario& s) { s.options.sUrl = "ftp://127.0.0.1/x"; }, EFailureKind::UnsupportedScheme, nullptr},
        {"a method that is no token", [](Scenario& s) {
             s.options.sUrl = s.Bytes("size=10");
             // A space and a slash are not allowed in a method token; written out as it stands,
             // this value would change the request line.
             s.options.sMethod = "GET /x";
         },
         EFailureKind::Other, [](Scenario& s, const CFetchResult&) { EXPECT_TRUE(Py().RequestLog(s.tag).empty()); }},
        {"LF in the password", [](Scenario& s) {
             s.options.sUrl = s.Bytes("size=10");
             s.options.sUserName = "me";
             s.options.sPassword = "a\nb";
         },
         EFailureKind::Other, [](Scenario& s, const CFetchResult&) { EXPECT_TRUE(Py().RequestLog(s.tag).empty()); }},
        {"a NUL in the download path", [](Scenario& s) {
             s.options.sUrl = s.Bytes("size=10");
             // The NUL is added as a string of length 1, since a plain literal would end at it.
             // Code that used the path as a C string would see only "a", which is why the check
             // makes sure that no such file appears.
             s.options.sFile = s.File("a") + std::string(1, '\0') + "b";
             s.options.bResumeAtFileSize = true;
         },
         EFailureKind::Other,
         [](Scenario& s, const CFetchResult& r) {
             EXPECT_EQ(r.sText, "an argument is not valid");
             EXPECT_FALSE(std::filesystem::exists(s.File("a")));
             EXPECT_TRUE(Py().RequestLog(s.tag).empty());
         }},
        {"a FIFO as the download file", [](Scenario& s) {
             // Opening a FIFO for writing can block until somebody reads from it, and nobody does
             // here. The fetch must fail instead of waiting. A failed ASSERT leaves only this
             // lambda, and the fetch would still run.
             ASSERT_EQ(mkfifo(s.File("fifo").c_str(), 0600), 0);
             s.options.sUrl = s.Bytes("size=10");
             s.options.sFile = s.File("fifo");
         },
         EFailureKind::WriteError, [](Scenario& s, const CFetchResult&) { EXPECT_TRUE(Py().RequestLog(s.tag).empty()); }},
        {"the upload file is a directory, the download file goes again", [](Scenario& s) {
             s.options.sUrl = Py().Url("/upload?tag=" + s.tag);
             s.options.sFile = s.File("out.bin");
             // A directory cannot be read as an upload body. The failure comes before any request,
             // and the download file, which did not exist before, must not exist afterwards.
             s.options.sUploadFile = s.dir.Path("").string();
         },
         EFailureKind::ReadError,
         [](Scenario& s, const CFetchResult&) {
             EXPECT_FALSE(std::filesystem::exists(s.File("out.bin")));
             EXPECT_TRUE(Py().RequestLog(s.tag).empty());
         }},
        {"the upload file is a directory, an existing download file keeps its bytes", [](Scenario& s) {
             vtest::WriteFile(s.File("out.bin"), "a good copy");
             s.options.sUrl = Py().Url("/upload?tag=" + s.tag);
             s.options.sFile = s.File("out.bin");
             s.options.sUploadFile = s.dir.Path("").string();
         },
         EFailureKind::ReadError,
         [](Scenario& s, const CFetchResult&) {
             EXPECT_EQ(vtest::ReadFile(s.File("out.bin")), "a good copy");
             // The one entry is out.bin, so nothing else was left in the directory.
             EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir.Path("")), {}), 1);
             EXPECT_TRUE(Py().RequestLog(s.tag).empty());
         }},
        {"a progress callback that throws", [](Scenario& s) {
             s.options.sUrl = s.Bytes("size=300000&seed=6");
             s.options.sFile = s.File("out.bin");
             s.options.onProgress = [](const CFetchProgress& p) {
                 // Throws partway through the 300000 bytes. The exception must not reach the
                 // caller of the fetch; it comes back as a failed result, and the partial file
                 // goes.
                 if (p.nBytesReceived > 50000) throw std::runtime_error("enough");
             };
         },
         EFailureKind::Other,
         [](Scenario& s, const CFetchResult& r) {
             EXPECT_EQ(r.hr, E_UNEXPECTED);
             EXPECT_EQ(r.sText, "the progress callback threw an exception");
             EXPECT_FALSE(std::filesystem::exists(s.File("out.bin")));
         }},
        {"cancelled before it starts", [](Scenario& s) {
             s.options.sUrl = s.Bytes("size=10");
             s.options.sFile = s.File("out.bin");
             // Set before the fetch starts, so neither a request nor a file may come of it.
             s.options.cancel.Cancel();
         },
         EFailureKind::Cancelled,
         [](Scenario& s, const CFetchResult& r) {
             EXPECT_EQ(r.sText, "the operation was cancelled");
             EXPECT_FALSE(std::filesystem::exists(s.File("out.bin")));
             EXPECT_TRUE(Py().RequestLog(s.tag).empty());
         }},
        {"cancelled from the progress callback", [](Scenario& s) {
             // The server stops for a minute after 100000 bytes, so the fetch cannot finish before
             // the cancel at 50000 takes effect.
             s.options.sUrl = s.Bytes("size=300000&seed=6&stall_after=100000&stall_ms=60000");
             s.options.sFile = s.File("out.bin");
             // Copies share one cancel, so the callback can hold its own copy and needs no
             // reference to the options that contain it.
             const CFetchCancel cancel = s.options.cancel;
             s.options.onProgress = [cancel](const CFetchProgress& p) {
                 if (p.nBytesReceived >= 50000) cancel.Cancel();
             };
         },
         EFailureKind::Cancelled,
         [](Scenario& s, const CFetchResult&) { EXPECT_FALSE(std::filesystem::exists(s.File("out.bin"))); }},
    };
    return cases;
}

TEST(Fetch, EachCaseInBothForms)
{
    // One client serves all rows in both forms, so a refused, failed or cancelled fetch must leave
    // it fit for the next one.
    CFetchClient client;
    for (const Form form : {Form::Blocking, Form::Started}) {
        for (const Case& c : Cases()) {
            SCOPED_TRACE(std::string(c.what) + (form == Form::Blocking ? " (blocking)" : " (started)"));
            Scenario s;
            c.setUp(s);
            const CFetchResult r = RunIn(form, client, s.options);
            EXPECT_EQ(r.eKind, c.kind) << FailureKindName(r.eKind) << ": " << r.sText;
            EXPECT_EQ(r.Succeeded(), c.kind == EFailureKind::NoFailure) << r.sText;
            // Calling an empty std::function throws std::bad_function_call, so the rows without a
            // check are passed over.
            if (c.check) {
                c.check(s, r);
            }
        }
    }
}

// A cancel from another thread while the body is held back: the blocking call returns, and
// the started operation ends, as cancelled; the partial file goes.
TEST(Fetch, CancelFromAnotherThread)
{
    for (const Form form : {Form::Blocking, Form::Started}) {
        SCOPED_TRACE(form == Form::Blocking ? "blocking" : "started");
        Scenario s;
        s.options.sUrl = s.Bytes("size=300000&seed=7&stall_after=100000&stall_ms=60000");
        s.options.sFile = s.File("out.bin");
        // Atomic, because the progress callback writes it while the canceller thread reads it.
        std::atomic<std::uint64_t> received{0};
        s.options.onProgress = [&received](const CFetchProgress& p) { received = p.nBytesReceived; };
        CFetchClient client;
        CFetchResult r;
        if (form == Form::Blocking) {
            // Waits until 100000 bytes are in, the point where the server stalls, so that the
            // cancel meets a fetch waiting for data.
            std::thread canceller([&] {
                while (received < 100000) std::this_thread::sleep_for(5ms);
                s.options.cancel.Cancel();
            });
            r = client.Fetch(s.options);
            // The thread uses s and received by reference, so it must end before they go out of
            // scope.
            canceller.join();
        } else {
            CFetchOperation operation = client.Start(s.options);
            // Holds however slow the machine is: the server keeps the body back for a minute, so
            // the fetch cannot be done already.
            EXPECT_FALSE(operation.IsDone());
            while (operation.Progress().nBytesReceived < 100000) std::this_thread::sleep_for(5ms);
            // Joined at once, so the thread cannot outlive the operation it refers to. Cancel only
            // asks for the end; the Wait that follows sees it happen.
            std::thread([&operation] { operation.Cancel(); }).join();
            EXPECT_TRUE(operation.Wait(INFINITE));
            EXPECT_TRUE(operation.IsDone());
            r = operation.Result();
            EXPECT_EQ(&operation.Result(), &operation.Result());  // one result, kept
        }
        EXPECT_EQ(r.eKind, EFailureKind::Cancelled) << r.sText;
        EXPECT_GE(r.nBytesReceived, 100000u);
        EXPECT_FALSE(std::filesystem::exists(s.File("out.bin")));
    }
}

// One client: the second fetch goes over the first one's connection; the shortcut opens its own.
TEST(Fetch, ClientReusesItsConnections)
{
    for (const Form form : {Form::Blocking, Form::Started}) {
        SCOPED_TRACE(form == Form::Blocking ? "blocking" : "started");
        Scenario s;
        s.options.sUrl = s.Bytes("size=1000&seed=8");
        CFetchClient client;
        // The first two fetches must both succeed and go through the same client, or comparing
        // their connections would say nothing.
        ASSERT_TRUE(RunIn(form, client, s.options).Succeeded());
        ASSERT_TRUE(RunIn(form, client, s.options).Succeeded());
        ASSERT_TRUE(Fetch(s.options).Succeeded());
        const auto log = Py().RequestLog(s.tag);
        ASSERT_EQ(log.size(), 3u);
        // The log names the connection each request came over. Entries 0 and 1 are from the
        // client, entry 2 from the free function.
        EXPECT_EQ(log[0].conn, log[1].conn);
        EXPECT_NE(log[1].conn, log[2].conn);
    }
}

// An operation destroyed while it runs cancels it and waits: nothing of it outlives the object.
TEST(Fetch, OperationDestroyedWhileRunning)
{
    Scenario s;
    s.options.sUrl = s.Bytes("size=300000&seed=9&stall_after=50000&stall_ms=60000");
    s.options.sFile = s.File("out.bin");
    {
        CFetchClient client;
        // Declared after the client, so both operations are destroyed before the client they were
        // started from.
        CFetchOperation operation = client.Start(s.options);
        CFetchOperation moved = std::move(operation);
        EXPECT_TRUE(operation.IsDone());  // the moved-from one holds nothing
        while (moved.Progress().nBytesReceived == 0) std::this_thread::sleep_for(5ms);
    }
    // Checked after the inner block: the destructor has by then cancelled the stalled download and
    // waited for its end, so the partial file must be gone.
    EXPECT_FALSE(std::filesystem::exists(s.File("out.bin")));
}

// A speed limit holds the average down; what is measured is only that the bytes all arrive
// (the benchmarks measure the rate).
TEST(Fetch, SpeedLimitStillDeliversEverything)
{
    Scenario s;
    s.options.sUrl = s.Bytes("size=40000&seed=10");
    s.options.dSpeedLimit = 200000;
    CFetchClient client;
    const CFetchResult r = client.Fetch(s.options);
    ASSERT_TRUE(r.Succeeded()) << r.sText;
    // The hash covers all 40000 bytes in order, so a piece lost or delivered twice while the limit
    // holds the fetch back would show.
    EXPECT_EQ(vtest::Sha256Hex(std::string(r.body.begin(), r.body.end())), vtest::ExpectedBytesSha256(40000, 10));
}

}  // namespace
