// The update channel reads its addresses with the shared URL parser.
#pragma once

#include "base/url.h"

namespace kovra::selfupdate {

using url::HasDotSegment;
using url::ParseURL;
using url::ResolvePathReference;
using url::URL;

}  // namespace kovra::selfupdate
