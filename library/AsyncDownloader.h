/// @file
/// The request object: one WinHTTP request handle and everything one transfer needs. It
/// downloads the response body into a file (resuming at a byte offset) or into memory, sends a
/// request body from a file or a caller-owned memory block, answers 401 and 407 challenges, and
/// runs the exchange from WinHTTP's status notifications when the session is asynchronous.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/Connection.h"
#include "library/Failure.h"
#include "library/FileHandle.h"
#include "library/Request.h"
#include "library/TransferProgress.h"
#include "platform/kernel.h"

namespace Vantrel {

/// What WaitForCompletion returns when its time ran out before the exchange ended
/// (HRESULT_FROM_WIN32(ERROR_TIMEOUT), 0x800705B4).
inline constexpr HRESULT kWaitTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

/// Size of the receive buffer and of every upload chunk.
inline constexpr DWORD kReadBufferSize = 8096;
/// Challenges answered per target (server, proxy) in one exchange; the next one fails the
/// exchange with ERROR_WINHTTP_LOGIN_FAILURE.
inline constexpr DWORD kMaxAnsweredChallenges = 2;
/// The least that the first reservation of a body in memory may reach when a length is known;
/// the reservation itself goes up to half of physical memory (untouched pages cost nothing).
inline constexpr ULONGLONG kMaxInitialBodyReservation = 64ull * 1024 * 1024;
/// What a pause too long for Sleep's 32-bit count sleeps (one below INFINITE).
inline constexpr DWORD kMaxSpeedLimitPause = 0xFFFFFFFEu;

/// The pause in milliseconds that brings the average rate since the send down to dSpeedLimit
/// bytes per millisecond: 0 when the limit is off (not above 0) or the rate is within the limit.
/// Bytes received before a millisecond has passed fall due at the limit from the send.
DWORD ComputeSpeedLimitPause(double dSpeedLimit, ULONGLONG nBytesReceived,
                             ULONGLONG nElapsedMs) noexcept;

/// Initialize with a resume offset larger than the download file (a missing file has size 0):
/// ERROR_HANDLE_EOF, the offset lies past the file's end. Nothing on disk is changed.
inline constexpr HRESULT kResumeOffsetPastEnd = static_cast<HRESULT>(0x80070026u);

/// Initialize with a download or upload file that is not a regular file (a FIFO, a socket, a
/// device other than the null device as download file): ERROR_NOT_SUPPORTED. A directory
/// gives ERROR_ACCESS_DENIED, a dangling symbolic link ERROR_CANT_RESOLVE_FILENAME (download)
/// or ERROR_FILE_NOT_FOUND (upload). Nothing is sent, nothing on disk changes.
inline constexpr HRESULT kNotARegularFile = static_cast<HRESULT>(0x80070032u);
/// The one device accepted as download file: the body is thrown away.
inline constexpr char kNullDevicePath[] = "/dev/null";

/// Raised when a path cannot be converted to the thread's ANSI code page.
class CHResultError : public std::exception {
public:
    /// Carries hr, the conversion's failure as an HRESULT.
    explicit CHResultError(HRESULT hr) noexcept : m_hr(hr) {}
    /// The HRESULT given to the constructor.
    HRESULT Result() const noexcept { return m_hr; }
    /// A fixed English text; the HRESULT says which failure it was.
    const char* what() const noexcept override { return "path conversion failed"; }

private:
    HRESULT m_hr;
};

/// How a resume into a file ended (CAsyncDownloader::GetResumeOutcome). The response's
/// validator is kept with the file as extended attributes; a resume offers it back in If-Range.
///
/// The first outcome was once called None; that spelling stays as an alias of NotResumed
/// wherever no macro of that name (X11's) hides it.
enum class EResumeOutcome {
    NotResumed,               ///< not a resume into a file, or no 2xx answer came
#ifndef None
    None = NotResumed,  ///< the old name of NotResumed (hidden where X11's None macro is)
#endif
    Verified,                 ///< appended: the server confirmed the file's stored validator
    NotVerifiedNoValidator,   ///< appended: no validator was stored for this URL, or the 206
                              ///< carried none to compare with the one offered
    NotVerifiedNoAttributes,  ///< appended: the file system keeps no extended attributes
    Restarted,                ///< the file changed on the server: downloaded again from byte 0
    RestartedWholeBody,       ///< no validator offered and the range ignored: again from byte 0
    Refused,                  ///< the answer was part of another version: nothing was appended,
                              ///< the exchange failed and the file keeps its first
                              ///< m_nResumeOffset bytes
    AlreadyComplete,          ///< a 416 named the file's own size as the whole: nothing to fetch,
                              ///< the file is untouched and the exchange succeeded
};

/// Threads: the owner's thread sets the fields, calls Initialize, SendRequest or the blocking
/// driver, and destroys the object; in asynchronous mode the handlers run on the platform's
/// callback threads, one at a time per request. IsExchangeRunning, WaitForExchangeEnd,
/// GetLastExchangeResult and Close may be called from any thread.
///
/// Destruction. The destructor first takes the object out of the notification routing under
/// the dispatch list's lock, so that no notification begins on it afterwards; it then removes
/// the status callback, closes the request handle (which ends a speed-limit pause and cancels
/// what is outstanding) and waits until every callback of this object that is running on
/// another thread has returned. It never waits for a callback running on its own thread: the
/// object may be deleted from inside its own OnOperationComplete or OnStatusCallback (where
/// no lock of the object is held), and the frames below return without touching it. So the
/// object may be destroyed at any time, a running exchange included, with one exception that
/// cannot work: on a thread that a running callback of this object waits for (a logger whose
/// callback blocks until the user-interface thread has shown its line deadlocks if that thread
/// destroys the object meanwhile); such an owner cancels, keeps handling its messages until
/// the exchange has ended (IsExchangeRunning false) and only then destroys the object. A
/// subclass whose callbacks use members of its own calls DetachFromNotifications first in its
/// destructor, since those members go before this destructor runs.
class CAsyncDownloader : public CRequest {
public:
    CAsyncDownloader() = default;
    /// Detaches from the routing (waiting as said above), closes both files, then the handle.
    ~CAsyncDownloader() override;

    // Virtual operations, in the order of the table of virtual functions; every call between
    // them goes through it.

    /// Hands each of the five completion notifications to its handler; others give S_FALSE.
    HRESULT OnStatusCallback(HINTERNET hInternet, DWORD dwInternetStatus,
                             LPVOID lpvStatusInformation,
                             DWORD dwStatusInformationLength) override;
    /// Ends the exchange: releases files and buffers and, unless hr is S_OK, deletes the
    /// download file (cut back to the resume offset when resuming; a file that was there
    /// before a whole download stays as it was). Returns S_OK.
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET hInternet, DWORD dwInternetStatus,
                                LPVOID lpvStatusInformation,
                                DWORD dwStatusInformationLength) override;
    /// "Range: bytes=<offset>-\r\n" when resuming, then "Content-Length: <size>\r\n" when an
    /// upload file is open.
    virtual std::wstring BuildRequestHeaders() const;
    /// The total length announced on a resend: the upload file's size (0 beyond 32 bits), else
    /// the memory block's size.
    virtual DWORD GetRequestTotalLength() const;
    /// Sets the stored credentials of the target; S_FALSE when its user name is empty,
    /// E_UNEXPECTED for an unknown target, ERROR_INVALID_PARAMETER for text that
    /// CheckCredentialText refuses.
    virtual HRESULT ApplyCredentials(DWORD dwScheme, DWORD dwFirstScheme, DWORD dwTarget);
    /// The strongest offered scheme: Negotiate, NTLM, Passport, Digest, Basic; 0 for none.
    virtual DWORD SelectAuthScheme(DWORD dwSupportedSchemes, DWORD dwFirstScheme,
                                   DWORD dwTarget) const;
    /// READ_COMPLETE (platform thread): stores the chunk and reads the next one; a read of 0
    /// bytes ends the exchange with S_OK.
    virtual HRESULT OnReadComplete(HINTERNET hInternet, DWORD dwInternetStatus,
                                   LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
    /// SENDREQUEST_COMPLETE and WRITE_COMPLETE (platform thread): hands over the next body
    /// chunk, or receives the response once the body is complete.
    virtual HRESULT OnSendOrWriteComplete(HINTERNET hInternet, DWORD dwInternetStatus,
                                          LPVOID lpvStatusInformation,
                                          DWORD dwStatusInformationLength);
    /// 407: sets proxy credentials with the chosen scheme and resends.
    virtual HRESULT HandleProxyAuthChallenge();
    /// 401: sets server credentials (and the proxy's again after a 407) and resends.
    virtual HRESULT HandleServerAuthChallenge();
    /// 407 and 401 are answered (a 401 only when it comes from the origin the request was
    /// opened for); 200 to 299 give S_OK; anything else ERROR_WINHTTP_INVALID_HEADER.
    /// Requires a stored status code.
    virtual HRESULT CheckStatusCode();
    /// HEADERS_AVAILABLE (platform thread): stores the status code, answers a 401 or 407 by a
    /// resend, fails any other non-2xx, else takes the Content-Length and reads the body.
    virtual HRESULT OnHeadersAvailable(HINTERNET hInternet, DWORD dwInternetStatus,
                                       LPVOID lpvStatusInformation,
                                       DWORD dwStatusInformationLength);
    /// REQUEST_ERROR (platform thread): sends again when the platform asks for it, else ends
    /// the exchange with the error as an HRESULT.
    virtual HRESULT OnRequestError(HINTERNET hInternet, DWORD dwInternetStatus,
                                   LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
    /// The sink for every chunk of the response body: counts it, writes it to the download file
    /// or appends it to m_ResponseBody, then applies the speed limit.
    virtual HRESULT StoreReceivedData(const BYTE* pData, DWORD dwSize);
    /// Sleeps so that the average receive rate since the send stays at or below m_dSpeedLimit;
    /// closing the request handle ends the pause at once.
    virtual void ApplySpeedLimit();
    /// Hands the next chunk of the body to WinHttpWriteData: S_OK while more remains, S_FALSE
    /// when the body is complete or there is none.
    virtual HRESULT SendNextUploadChunk();

    /// Opens the request on the connection, installs StatusCallbackThunk, sizes the read
    /// buffer and opens the download file (cut to m_nResumeOffset; a whole download into a file
    /// that is there opens a replacement beside it instead, see m_sDownloadFile) and the
    /// upload file. The settings must be in place. Owner's thread. While an exchange runs it is
    /// refused with ERROR_WINHTTP_INCORRECT_HANDLE_STATE and changes nothing; otherwise a request handle
    /// still held is closed first, and Initialize waits for that handle's last notification
    /// (HANDLE_CLOSING) before it opens the new one, so it must not be called on a thread that
    /// this object's callbacks wait for. A resume offset past the download file's end (a
    /// missing file has size 0) is refused with kResumeOffsetPastEnd before the file is
    /// created or cut. A download or upload path that holds a NUL is refused with
    /// ERROR_INVALID_PARAMETER before anything is opened. A memory body set before the call is
    /// kept.
    HRESULT Initialize(const CConnection& connection, LPCWSTR pszObjectName, LPCWSTR pszVerb,
                       LPCWSTR pszReferrer, LPCWSTR* ppszAcceptTypes, DWORD dwFlags);
    /// Closes both files, empties the chunk buffers, forgets the upload and optional data.
    void ReleaseResources();
    /// Removes the download file after a failed transfer (close it first). With a resume
    /// offset, the file is cut back to it instead, so bytes that were there before survive;
    /// once the resumed download started over at byte 0 (a 200), it is removed. After a
    /// verified 206 it is left as it is: every byte stored extends a correct prefix, so a
    /// resume at the file's size goes on from there.
    /// While a replacement is in use, only the replacement goes (it is closed if still open);
    /// the file itself is never touched.
    HRESULT DeleteDownloadFile();
    /// Whether a status code is stored, and its value (0 when none). Takes no lock.
    DWORD GetLastStatusCode(bool& bHasValue) const noexcept;

    /// Starts one exchange: preauthentication, resets of counters, body and status, the start
    /// tick, and the send with this object as context. pOptionalData stays the caller's. While
    /// an exchange of this object runs (IsExchangeRunning), it is refused with
    /// ERROR_WINHTTP_INCORRECT_HANDLE_STATE before any field is touched. The
    /// total announced is the optional length plus the body written after it, the upload
    /// file's size or m_dwUploadDataSize, as on every resend (0x80070057 when that passes 32
    /// bits; an upload file past 32 bits announces itself by its Content-Length line and
    /// takes no optional data). Credential text that CheckCredentialText refuses fails it
    /// before anything is sent.
    HRESULT SendRequest(LPVOID pOptionalData, DWORD dwOptionalDataSize,
                        const std::wstring& sHeaders);
    /// The Content-Length header read as text and converted as a 64-bit number.
    HRESULT QueryContentLength(ULONGLONG& nContentLength);

    /// How far the current (or last) exchange has come: body bytes received (resume offset
    /// included), the expected total once known, request body bytes handed over. Any thread may
    /// call it at any time between construction and destruction, also while a handler holds the
    /// request's lock or sleeps in the speed limit: it reads atomics and never waits. Counts
    /// what this class's StoreReceivedData and SendNextUploadChunk move; an override that
    /// replaces them without calling them updates m_Progress itself.
    CTransferProgress GetProgress() const noexcept { return m_Progress.Read(); }

    /// How the last resume into a file went. Decided when the final response headers arrive
    /// (on a platform thread in asynchronous mode); read it on the owner's thread once the
    /// exchange has ended (after WM_DOWNLOAD_COMPLETE or the blocking call). Takes no lock.
    EResumeOutcome GetResumeOutcome() const noexcept { return m_eResumeOutcome; }

    // ---- fields ----
    // Settings: the owner's thread writes them before Initialize (the paths, the resume
    // offset, the redirect switch) or before SendRequest (the rest); the library only reads
    // them. Everything from m_ResponseBody on is the library's state: the owner reads it only
    // when no exchange runs (after the blocking call returned, or after WaitForCompletion or
    // the completion it waited for).

    ///@{
    /// Credentials for the server (user name empty: none are set); the password may be empty.
    std::wstring m_sServerUserName;
    std::wstring m_sServerPassword;
    ///@}
    ///@{
    /// Credentials for the proxy, the same way.
    std::wstring m_sProxyUserName;
    std::wstring m_sProxyPassword;
    ///@}
    ///@{
    /// Scheme bit used to preauthenticate to the proxy and to the server (default Negotiate).
    DWORD m_dwProxyPreauthScheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
    DWORD m_dwServerPreauthScheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
    ///@}
    ///@{
    /// Set the credentials before the first send (default true); otherwise only a challenge
    /// gets them.
    bool m_bProxyPreauth = true;
    bool m_bServerPreauth = true;
    ///@}
    /// Byte offset at which the download resumes (default 0: the whole body). Initialize cuts
    /// or extends the download file to it; the request asks for the bytes from there on.
    ULONGLONG m_nResumeOffset = 0;
    /// Return every 3xx as it came instead of following it (default false).
    bool m_bDisableRedirects = false;
    /// Path of the file whose content is the request body (empty, the default: none).
    std::wstring m_sUploadFile;
    /// Path of the file that receives the body (empty, the default: into m_ResponseBody).
    /// Created if missing; deleted (or cut back to the resume offset) when a transfer fails.
    /// A whole download into a regular file that is there (one name, in a directory that takes
    /// a new file) goes into a replacement beside it, renamed over it on success: until then
    /// the file keeps its bytes, and a failure leaves them as they were.
    std::wstring m_sDownloadFile;
    std::vector<BYTE> m_ResponseBody;     ///< the body when no download file is open; kept after
                                          ///< the exchange until the next SendRequest
    /// A memory block sent as the request body when no upload file is open, set before
    /// SendRequest, before or after Initialize (default none). The caller owns it and keeps it
    /// alive until the exchange has ended; ReleaseResources, at the end of the exchange,
    /// forgets it.
    const BYTE* m_pUploadData = nullptr;
    DWORD m_dwUploadDataSize = 0;         ///< its length in bytes
    double m_dSpeedLimit = 0.0;           ///< receive limit in bytes per millisecond (1 is
                                          ///< 1,000 bytes a second); 0 or less: no limit
    std::vector<BYTE> m_ReadBuffer;       ///< kReadBufferSize bytes after Initialize
    CFileHandle m_DownloadFile;           ///< open from Initialize to ReleaseResources
    std::vector<BYTE> m_UploadBuffer;     ///< kReadBufferSize bytes when an upload file is set
    CFileHandle m_UploadFile;             ///< open from Initialize to ReleaseResources
    ULONGLONG m_nUploadFileSize = 0;      ///< bytes, taken when the upload file was opened
    ULONGLONG m_nBytesUploaded = 0;       ///< upload file bytes handed over in this send
    CRITICAL_SECTION m_Lock{};            ///< re-entrant; prepared by Initialize; held by the
                                          ///< handlers, also across the speed-limit pause
    std::optional<ULONGLONG> m_ContentLength;  ///< the final response's, when it had one
    LPVOID m_pOptionalData = nullptr;     ///< caller-owned; sent again on every resend
    DWORD m_dwOptionalDataSize = 0;       ///< its length in bytes
    DWORD m_dwProxyAuthSchemeInUse = 0;   ///< the scheme chosen at a 407, applied again at a 401
    ULONGLONG m_nBytesReceived = 0;       ///< body bytes stored in this exchange (no offset);
                                          ///< from another thread read GetProgress instead
    ULONGLONG m_nStartTick = 0;           ///< GetTickCount64 at SendRequest, in milliseconds
    bool m_bCallbackInstalled = false;    ///< StatusCallbackThunk is on the request handle
    std::optional<DWORD> m_LastStatusCode;  ///< the last response's status; GetLastStatusCode

    // ---- the end of an exchange (not virtual; nothing here is a step of the exchange) ----

    /// Any thread; never waits for the exchange. True from a SendRequest that the platform
    /// accepted until that exchange has ended: in the blocking driver until SendRequestSync or
    /// SendRequestSyncEx returns, in the notification-driven one until the OnOperationComplete
    /// that ends it has returned, whether or not an override calls the base. A cancel (the
    /// request handle closed) ends it through the same completion.
    bool IsExchangeRunning() const noexcept;
    /// Any thread but one of this object's callbacks: waits until no exchange runs, at most
    /// dwMilliseconds (INFINITE: no limit). True when none runs.
    bool WaitForExchangeEnd(DWORD dwMilliseconds) const;
    /// The result of the last exchange that ended (S_OK before the first): the hr given to
    /// OnOperationComplete, or the blocking driver's result.
    HRESULT GetLastExchangeResult() const noexcept;
    /// The wait helper for the notification-driven mode: after SendRequest has returned S_OK,
    /// waits until that exchange has ended, at most dwMilliseconds (INFINITE, the default: no
    /// limit), and returns its result, the same value OnOperationComplete was given, also when
    /// an override of OnOperationComplete does not call the base; kWaitTimedOut when the time
    /// ran out first (the exchange goes on; wait again or cancel with Close). With no exchange
    /// running it returns the last one's result at once (S_OK before the first). Any thread but
    /// one of this object's own callbacks (which would wait for itself). Once it has returned
    /// a result, nothing of the exchange touches the object any more: the owner may read the
    /// results, start the next transfer or destroy the object.
    HRESULT WaitForCompletion(DWORD dwMilliseconds = INFINITE) const;
    /// Owner's thread, idempotent. Takes the object out of the notification routing and waits
    /// for its callbacks running on other threads (never for one on this thread); afterwards
    /// no notification reaches the object. The destructor calls it first.
    void DetachFromNotifications() noexcept;

    // ---- what a failure showed (not virtual) ----

    /// What the last exchange showed of its failure, for ClassifyFailure: the last status and
    /// its reason phrase, the SECURE_FAILURE notification's flags (recorded before
    /// OnStatusCallback is called, so an override that does not call the base loses nothing),
    /// the host and port of the request's current URL, the body counts and the file a failure
    /// of a file came from. Owner's thread, once the exchange has ended (or Initialize has
    /// failed), before the next Initialize.
    CFailureFacts GetFailureFacts() const;

protected:
    /// The one end of a notification-driven exchange: the thunk (a negative handler result),
    /// OnReadComplete (the zero read) and OnRequestError come here, never to
    /// OnOperationComplete directly. Calls OnOperationComplete once with the values given and
    /// returns its result; once it has returned, the exchange is recorded as ended (unless the
    /// object was destroyed inside it). Called when no exchange runs (a notification handed in
    /// by a caller), it only calls OnOperationComplete.
    HRESULT EndExchange(HRESULT hr, HINTERNET hInternet, DWORD dwInternetStatus,
                        LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
    /// Before a success is reported: closes the download file, so that the last gathered writes
    /// reach it, and returns the failure of that close (S_OK when none, or no file is open).
    HRESULT FinishDownloadFile();
    /// The blocking driver's end: records the exchange started by the last SendRequest as
    /// ended with hr (nothing when none runs).
    void RecordExchangeEnd(HRESULT hr);
    /// The next SendRequest starts an exchange of the blocking driver (owner's thread).
    void MarkNextExchangeBlocking() noexcept;

    /// The resend of a challenge answer or of ERROR_WINHTTP_RESEND_REQUEST, under m_Lock:
    /// rewinds the upload file so that the whole body goes again, then sends sHeaders (built
    /// by BuildRequestHeaders) and the stored optional data, announcing their length plus
    /// GetRequestTotalLength.
    HRESULT ResendRequest(const std::wstring& sHeaders);
    /// A 2xx answer, before its body: the response's validator is kept with the download file.
    /// To a resumed request, a 204, 205 or 226 fails (no body, or a delta that is not the
    /// file), any other 2xx but 206 is the whole representation and restarts the download
    /// file at 0, a 206 must carry a well-formed Content-Range that starts at m_nResumeOffset
    /// and covers as many bytes as its Content-Length, and be of the version offered in
    /// If-Range; a 416 whose Content-Range names m_nResumeOffset as the whole size says that
    /// the file is complete already (any other 416 fails). A 206 to a request that asked for
    /// no range must cover the whole representation. Failures are ERROR_WINHTTP_INVALID_HEADER.
    /// A 206 accepted here is held to its Content-Range while its body is read
    /// (BytesToStore, JudgeBodyEnd). Both drivers call it, whatever CheckStatusCode does.
    HRESULT CheckResumedResponse(DWORD dwStatusCode);
    /// The first steps both challenge handlers share, under m_Lock: the bound on answered
    /// challenges (kLoginFailure past it), the offered schemes and the one chosen (maybe 0).
    HRESULT ChooseChallengeScheme(DWORD& dwAnswered, DWORD& dwScheme, DWORD& dwFirst,
                                  DWORD& dwTarget);
    /// The next read of the body into m_ReadBuffer (asynchronous: completes at READ_COMPLETE).
    HRESULT ReadNextChunk();
    /// Whether the response now stored came from the origin (scheme, host and port) the request
    /// was opened for. Credentials belong to that origin alone, so a 401 from anywhere a
    /// redirect led is not answered. The platform judges it, by the rule it guards credentials
    /// with; false when it cannot tell. Takes no lock.
    bool ResponseFromOpenedOrigin() const;
    /// ERROR_INVALID_PARAMETER as an HRESULT when a credential text holds CR, LF or NUL (a
    /// header line could be made of it), or a Basic user name holds ':' (it cannot be
    /// encoded); S_OK otherwise. dwScheme 0: the scheme is not known yet.
    static HRESULT CheckCredentialText(const std::wstring& sUserName, const std::wstring& sPassword,
                                       DWORD dwScheme);
    /// The request's current URL (WINHTTP_OPTION_URL); "" when the platform cannot give it.
    static std::wstring QueryRequestUrl(HINTERNET hRequest);
    /// The request's URL as opened, taken by Initialize.
    std::wstring m_sOpenedUrl;
    /// Initialize, the download file open and cut: reads the validator kept with the file when
    /// it was stored for this request's URL, to be offered in If-Range. Under m_Lock.
    void LoadStoredValidator(const CConnection& connection, LPCWSTR pszObjectName, DWORD dwFlags);
    /// sHeaders with the If-Range line of a resume that offers a validator.
    std::wstring WithIfRange(const std::wstring& sHeaders) const;
    /// At the final 2xx headers, before any body byte is written, under m_Lock: keeps the
    /// response's validator with the download file (or removes a stale one).
    void KeepResponseValidator();
    /// A 206 to a resume: verified, not verified, or (another version) refused with
    /// ERROR_WINHTTP_INVALID_HEADER. Under m_Lock.
    HRESULT JudgePartialResponse();
    /// The URL the request was opened for (scheme://host:port/object), as UTF-8.
    std::string m_sOriginUrl;
    /// The validator offered in If-Range (the ETag or Last-Modified text as the server sent
    /// it); empty when none is offered.
    std::string m_sOfferedValidator;
    /// The file system refused the attribute calls: nothing is kept with this file.
    bool m_bNoAttributes = false;
    /// What GetResumeOutcome returns; set under m_Lock at the final response's headers.
    EResumeOutcome m_eResumeOutcome = EResumeOutcome::NotResumed;
    /// The read loops' share of the hold on the body, on the thread of the read step: how many
    /// of the dwRead bytes just read are stored (none past a 206's Content-Range, none of the
    /// body of a 416 that said the file is complete). Under m_Lock.
    DWORD BytesToStore(DWORD dwRead);
    /// The read loops' last word, when a read gives 0 bytes (the body's framing has ended):
    /// S_OK, or for a 206 held to its Content-Range ERROR_WINHTTP_INVALID_SERVER_RESPONSE when
    /// more bytes came than it names or when it ends before the known total, and
    /// ERROR_WINHTTP_CONNECTION_ERROR when fewer came. Takes m_Lock.
    HRESULT JudgeBodyEnd();
    /// The final response, as CheckResumedResponse judged it; reset by SendRequest.
    std::optional<ULONGLONG> m_RangeLength;  ///< a 206's body must hold exactly this many bytes
    ULONGLONG m_nRangeBytesRead = 0;         ///< of its body read so far, stored or not
    bool m_bRangeEndsBeforeTotal = false;    ///< its Content-Range stops short of the known total
    bool m_bDiscardBody = false;             ///< the body of a 416 that said the file is whole
    /// A verified 206 was accepted: a failure keeps every byte stored (DeleteDownloadFile).
    /// Guarded by m_Lock; cleared by Initialize and SendRequest.
    bool m_bKeepOnFailure = false;
    /// The header text last sent carried a Range line (the library's or the caller's).
    bool m_bRangeAsked = false;
    ///@{
    /// Challenges answered in this exchange, per target; zeroed by SendRequest.
    DWORD m_dwServerChallengesAnswered = 0;
    DWORD m_dwProxyChallengesAnswered = 0;
    ///@}
    /// SendNextUploadChunk handed over the body's last write; its WRITE_COMPLETE, not the
    /// send's, leads to receiving the response. Guarded by m_Lock.
    bool m_bLastWriteIssued = false;
    /// Bytes of the upload file in the last write handed over: a WRITE_COMPLETE that reports
    /// none of a non-empty write written means the body is no longer wanted. Guarded by m_Lock.
    DWORD m_dwLastUploadChunk = 0;
    /// A resumed download started over at byte 0 (a 200): a failure removes the file instead of
    /// cutting it back. Guarded by m_Lock; cleared by Initialize.
    bool m_bRestartedFromStart = false;
    /// The download file is the null device, or Initialize did not open it as a regular file
    /// (refused, or failed): DeleteDownloadFile never cuts or removes it. Set by Initialize.
    bool m_bDownloadFileNotOurs = false;
    /// Lock-free copies of the transfer's counters for GetProgress; written where the counters
    /// change, read from any thread.
    CProgressCounters m_Progress;
    /// A download (no resume) into a file that exists: m_DownloadFile is a replacement beside
    /// it, renamed over it when the exchange succeeds (FinishDownloadFile) and gone otherwise,
    /// while m_ReplacedFile holds the file itself open without sharing, untouched. Set by
    /// Initialize; guarded by m_Lock.
    bool m_bReplacing = false;
    CFileHandle m_ReplacedFile;           ///< open from Initialize to ReleaseResources

private:
    friend class CHandle;  ///< the thunk ends exchanges through EndExchange

    enum class ExchangeState { Idle, Running, Ending };
    /// HANDLE_CLOSING of the running notification-driven exchange's request handle: nothing of
    /// it can follow, so an exchange that no completion has ended ends here, as cancelled.
    void OnRequestHandleClosing(HINTERNET hInternet, DWORD dwInternetStatus,
                                LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
    /// SendRequest, just before the send: a new exchange runs on the request handle.
    void BeginExchange();
    void RecordExchangeEnd(std::uint64_t nExchange, HRESULT hr);
    /// Whether the running exchange is the blocking driver's (any thread).
    bool IsBlockingExchange() const;
    /// Waits, under the record's lock, until no exchange runs; false when the time ran out.
    bool WaitIdleLocked(std::unique_lock<std::mutex>& lock, DWORD dwMilliseconds) const;

    /// The exchange record; any thread, guarded by m_ExchangeMutex (never held across a call).
    mutable std::mutex m_ExchangeMutex;
    mutable std::condition_variable m_ExchangeEnded;
    ExchangeState m_ExchangeState = ExchangeState::Idle;
    std::uint64_t m_nExchange = 0;       ///< counts SendRequest's exchanges
    HINTERNET m_hExchangeRequest = nullptr;  ///< the request handle the running exchange uses
    bool m_bExchangeBlocking = false;    ///< the running exchange is the blocking driver's
    bool m_bNextExchangeBlocking = false;
    HRESULT m_hrLastExchange = S_OK;
    HINTERNET m_hAwaitedClosing = nullptr;  ///< Initialize waits for this handle's HANDLE_CLOSING
    HINTERNET m_hSentHandle = nullptr;  ///< owner's thread: the last handle sent with this object
                                        ///< as context (only its notifications reach the object)

    /// Where the exchange's failure came from, for GetFailureFacts. The flags are written by
    /// the thunk on a platform thread, the file by the step that failed; both are read by the
    /// owner after the exchange has ended.
    void NoteFailedFile(EFailedFile eFile) noexcept { m_eFailedFile.store(eFile); }
    void NoteSecureFailure(DWORD dwFlags) noexcept { m_dwSecureFailureFlags.store(dwFlags); }
    std::atomic<DWORD> m_dwSecureFailureFlags{0};
    std::atomic<EFailedFile> m_eFailedFile{EFailedFile::NoFile};
};

}  // namespace Vantrel
