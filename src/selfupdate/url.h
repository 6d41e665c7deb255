// The update channel reads its addresses with the shared URL parser.
#pragma once

#include "base/url.h"

namespace kovra::selfupdate {

using url::hasDotSegment;
using url::parseURL;
using url::resolvePathReference;
using url::URL;

}  // namespace kovra::selfupdate
