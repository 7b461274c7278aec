// The sample's resource table (dialog template 102 with its lists, icon 128).
#pragma once

#include <iterator>

#include "sample/framework/Resource.h"

const ResourceTable& SampleResources();
