/// @file
/// The whole public Vantrel library.
#pragma once

#include "library/Version.h"
#include "library/HResult.h"
#include "library/DescribeError.h"
#include "library/FailureKind.h"
#include "library/Failure.h"
#include "library/Lock.h"
#include "library/FileHandle.h"
#include "library/Handle.h"
#include "library/Session.h"
#include "library/Connection.h"
#include "library/Request.h"
#include "library/AsyncDownloader.h"
#include "library/SyncDownloader.h"
#include "library/TransferProgress.h"
