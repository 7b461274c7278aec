/*
 * Turns an HRESULT into a short English text for messages. The texts sit in one constant table
 * built at compile time, whose Windows error codes pass through a small helper so that they take
 * the same HRESULT form as the values looked up. A lookup walks the table from the top and returns
 * the text of the first equal entry; a value without an entry comes back as its hexadecimal code,
 * so the result is never empty. Nothing here is modified after compilation, so calls share no
 * changing state and need no lock.
 */
#include "library/DescribeError.h"

#include <array>
#include <cstdio>

#include "platform/winhttp.h"

namespace Vantrel {

namespace {

// One row of the table. The text must not be null, since a std::string is built from it, and it
// must outlive every call; the string literals used here last as long as the program.
struct ErrorText {
    HRESULT hr;
    const char* text;
};

// Gives a Windows error code its HRESULT form: failure bit, facility 7 and the code in the low 16
// bits. 4317 is 0x10DD and so becomes 0x800710DD. It has to stay constexpr because the constexpr
// table calls it in its initializer.
constexpr HRESULT W(DWORD error)
{
    return HRESULT_FROM_WIN32(error);
}

// The HTTP service's answer to a scheme query on a response that is no challenge, or one that
// offers no scheme it knows.
constexpr DWORD kErrorInvalidOperation = 4317;

// The one table. E_OUTOFMEMORY and E_INVALIDARG are the Windows errors 14 and 87 under
// facility 7, so they appear once, as those errors.
constexpr std::array kErrorTexts{
    ErrorText{S_OK, "success"},
    ErrorText{S_FALSE, "success, nothing further to do"},
    ErrorText{E_NOTIMPL, "not implemented"},
    ErrorText{E_FAIL, "unspecified failure"},
    ErrorText{E_UNEXPECTED, "unexpected failure"},

    // Windows errors of the file, text and kernel services.
    ErrorText{W(ERROR_FILE_NOT_FOUND), "the file was not found"},
    ErrorText{W(ERROR_PATH_NOT_FOUND), "the path was not found"},
    ErrorText{W(ERROR_TOO_MANY_OPEN_FILES), "too many open files"},
    ErrorText{W(ERROR_ACCESS_DENIED), "access denied"},
    ErrorText{W(ERROR_INVALID_HANDLE), "the handle is not valid"},
    ErrorText{W(ERROR_NOT_ENOUGH_MEMORY), "not enough memory"},
    ErrorText{W(ERROR_OUTOFMEMORY), "out of memory"},
    ErrorText{W(ERROR_WRITE_FAULT), "the device could not be written to"},
    ErrorText{W(ERROR_READ_FAULT), "the device could not be read from"},
    ErrorText{W(ERROR_GEN_FAILURE), "a system call failed"},
    ErrorText{W(ERROR_SHARING_VIOLATION), "the file is in use without sharing"},
    ErrorText{W(ERROR_LOCK_VIOLATION), "part of the file is locked"},
    ErrorText{W(ERROR_HANDLE_EOF), "the end of the file came before the expected size"},
    ErrorText{W(ERROR_HANDLE_DISK_FULL), "the disk is full"},
    ErrorText{W(ERROR_NOT_SUPPORTED), "not supported"},
    ErrorText{W(ERROR_FILE_EXISTS), "the file exists"},
    ErrorText{W(ERROR_INVALID_PARAMETER), "an argument is not valid"},
    ErrorText{W(ERROR_BROKEN_PIPE), "the pipe was closed"},
    ErrorText{W(ERROR_BUFFER_OVERFLOW), "the name is too long"},
    ErrorText{W(ERROR_DISK_FULL), "there is not enough space on the disk"},
    ErrorText{W(ERROR_INSUFFICIENT_BUFFER), "the buffer is too small"},
    ErrorText{W(ERROR_INVALID_NAME), "the file name is not valid"},
    ErrorText{W(ERROR_NEGATIVE_SEEK), "a file position before the start of the file"},
    ErrorText{W(ERROR_DIR_NOT_EMPTY), "the directory is not empty"},
    ErrorText{W(ERROR_ALREADY_EXISTS), "it already exists"},
    ErrorText{W(ERROR_FILENAME_EXCED_RANGE), "the file name or path is too long"},
    ErrorText{W(ERROR_INVALID_FLAGS), "the flags are not valid"},
    ErrorText{W(ERROR_NO_UNICODE_TRANSLATION), "the text has no Unicode form"},
    ErrorText{W(ERROR_IO_DEVICE), "an input/output error"},
    ErrorText{W(ERROR_TIMEOUT), "the wait timed out"},
    ErrorText{W(ERROR_NOT_FOUND), "the element was not found"},
    ErrorText{W(ERROR_CANT_RESOLVE_FILENAME), "the file name cannot be resolved (a dangling link)"},
    ErrorText{W(kErrorInvalidOperation), "no authentication challenge to answer"},

    // Errors of the HTTP service.
    ErrorText{W(ERROR_WINHTTP_TIMEOUT), "the operation timed out"},
    ErrorText{W(ERROR_WINHTTP_INTERNAL_ERROR), "internal error of the HTTP service"},
    ErrorText{W(ERROR_WINHTTP_INVALID_URL), "the URL is not valid"},
    ErrorText{W(ERROR_WINHTTP_UNRECOGNIZED_SCHEME), "the URL scheme is not http or https"},
    ErrorText{W(ERROR_WINHTTP_NAME_NOT_RESOLVED), "the server name could not be resolved"},
    ErrorText{W(ERROR_WINHTTP_INVALID_OPTION), "the option is not valid"},
    ErrorText{W(ERROR_WINHTTP_SHUTDOWN), "the HTTP service is shutting down"},
    ErrorText{W(ERROR_WINHTTP_LOGIN_FAILURE), "the login failed (credentials refused or no usable scheme)"},
    ErrorText{W(ERROR_WINHTTP_OPERATION_CANCELLED), "the operation was cancelled"},
    ErrorText{W(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE), "the handle is of the wrong kind"},
    ErrorText{W(ERROR_WINHTTP_INCORRECT_HANDLE_STATE), "the request is not in a state for this call"},
    ErrorText{W(ERROR_WINHTTP_CANNOT_CONNECT), "could not connect to the server"},
    ErrorText{W(ERROR_WINHTTP_CONNECTION_ERROR), "the connection was lost"},
    ErrorText{W(ERROR_WINHTTP_RESEND_REQUEST), "the request must be sent again"},
    ErrorText{W(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID), "the server's certificate has expired or is not yet valid"},
    ErrorText{W(ERROR_WINHTTP_SECURE_CERT_CN_INVALID), "the server's certificate is for another name"},
    ErrorText{W(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED), "the server asks for a client certificate"},
    ErrorText{W(ERROR_WINHTTP_SECURE_INVALID_CA), "the server's certificate is from an untrusted authority"},
    ErrorText{W(ERROR_WINHTTP_HEADER_NOT_FOUND), "the header was not found"},
    ErrorText{W(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), "the server's response is not valid"},
    ErrorText{W(ERROR_WINHTTP_INVALID_HEADER), "unexpected HTTP status or header"},
    ErrorText{W(ERROR_WINHTTP_REDIRECT_FAILED), "the redirect failed (too many or not allowed)"},
    ErrorText{W(ERROR_WINHTTP_SECURE_INVALID_CERT), "the server's certificate is not valid"},
    ErrorText{W(ERROR_WINHTTP_SECURE_FAILURE), "the secure connection failed"},
    ErrorText{W(ERROR_WINHTTP_HEADER_COUNT_EXCEEDED), "the response has too many headers"},
    ErrorText{W(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW), "the response headers are too large"},
};

}  // namespace

std::string DescribeError(HRESULT hr)
{
    // The first match wins, so a second entry with the same value would never be reached. The
    // order of the rows is otherwise free, and the array deduces its own size, so a new row needs
    // no count changed.
    for (const ErrorText& entry : kErrorTexts) {
        // The whole value is compared, not just the error code in it: 0x80070002 finds its row,
        // while a bare 2 that was never converted falls through to the unknown text. Success
        // values are matched in the same way, which keeps S_FALSE distinct from S_OK.
        if (entry.hr == hr) {
            return entry.text;
        }
    }
    // The longest result is 16 characters of fixed text, 8 digits and the terminator, 25 in all,
    // so 32 leaves room. A longer wording must still fit, or snprintf cuts it short.
    char text[32];
    // The cast is there because %X expects an unsigned int while HRESULT is signed. Padding to
    // eight digits keeps the usual notation: 5 gives "unknown error 0x00000005".
    std::snprintf(text, sizeof(text), "unknown error 0x%08X", static_cast<unsigned>(hr));
    // The return builds a std::string from the local buffer, so the caller gets its own copy and
    // no pointer to the stack escapes.
    return text;
}

}  // namespace Vantrel
