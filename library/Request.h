/// @file
/// The base of every request object: a CHandle that holds a WinHTTP request handle.
#pragma once

#include "library/Handle.h"

namespace Vantrel {

/// The base of every request object: a CHandle whose m_hInternet is a request handle.
class CRequest : public CHandle {
protected:
    CRequest() = default;  ///< never instantiated by itself
};

}  // namespace Vantrel
