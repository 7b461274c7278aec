// The base of every request object: a CHandle that holds a WinHTTP request handle.
#pragma once

#include "library/Handle.h"

namespace Vantrel {

class CRequest : public CHandle {
protected:
    CRequest() = default;  // never instantiated by itself
};

}  // namespace Vantrel
