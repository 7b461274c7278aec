/// @file
/// The one classifier of failures: the kind of a failed exchange and a text that names its
/// cause with what the request saw (the status and reason phrase, the certificate's problems,
/// the host and port, the bytes missing from a body cut short).
#pragma once

#include <optional>
#include <string>

#include "library/FailureKind.h"
#include "platform/wintypes.h"

namespace Vantrel {

class CAsyncDownloader;

/// Which of the request's files a failure came from.
enum class EFailedFile {
    NoFile,        ///< neither (or the failure was not one of a file)
    DownloadFile,  ///< opening, cutting, writing or closing the download file
    UploadFile,    ///< opening, measuring or reading the upload file
};

/// What an exchange showed of its failure, beside the HRESULT. CAsyncDownloader::GetFailureFacts
/// fills it from a request object; a caller may also fill it itself (ClassifyFailure is a pure
/// function of the HRESULT and these facts).
struct CFailureFacts {
    /// The last response's status, when one came.
    std::optional<DWORD> statusCode;
    /// Its reason phrase as the server sent it (UTF-8; empty when none or unknown).
    std::string sReasonPhrase;
    /// The secure-failure flags (WINHTTP_CALLBACK_STATUS_FLAG_*) of the exchange's
    /// SECURE_FAILURE notification; 0 when none came.
    DWORD dwSecureFailureFlags = 0;
    ///@{
    /// The host (UTF-8) and port the request went to last (where a redirect led); empty and 0
    /// when not known.
    std::string sHost;
    WORD nPort = 0;
    ///@}
    ///@{
    /// The final response's Content-Length, when it had one, and the body bytes stored in this
    /// exchange (a resume offset not included).
    std::optional<ULONGLONG> expectedBodyBytes;
    ULONGLONG nBodyBytesReceived = 0;
    ///@}
    ///@{
    /// The file a failure of a file came from, and the paths of both files (UTF-8; empty when
    /// not set).
    EFailedFile eFailedFile = EFailedFile::NoFile;
    std::string sDownloadFile;
    std::string sUploadFile;
    ///@}
};

/// A classified failure: the kind, the HRESULT it came from, the status code when one came,
/// and a text (English, UTF-8, lower case, no final full stop) that says what happened, e.g.
/// "the server answered 404 Not Found" or "the certificate of 127.0.0.1 port 8443 is from an
/// untrusted authority". DescribeError's text stays the short one of the HRESULT alone.
struct CFailure {
    EFailureKind eKind = EFailureKind::NoFailure;  ///< what kind of failure it was
    HRESULT hr = S_OK;                             ///< the HRESULT it came from
    std::optional<DWORD> statusCode;               ///< the last response's status, when one came
    std::string sText;                             ///< what happened, in words
};

/// Classifies hr with the facts. A non-negative hr is EFailureKind::NoFailure with the text
/// "success". Any thread; allocates the text and nothing else.
CFailure ClassifyFailure(HRESULT hr, const CFailureFacts& facts);

/// ClassifyFailure(hr, request.GetFailureFacts()): call it once the exchange has ended (after
/// the blocking call returned, or after WaitForCompletion or the completion), on the owner's
/// thread, before the next Initialize.
CFailure ClassifyFailure(const CAsyncDownloader& request, HRESULT hr);

/// The standard reason phrase of an HTTP status code ("Not Found" for 404), "" for a code
/// that has none.
const char* StandardReasonPhrase(DWORD dwStatusCode) noexcept;

}  // namespace Vantrel
