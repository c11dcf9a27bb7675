#pragma once
// Weights of media types in an Accept field, by which a client says which form of a resource it
// prefers.

#include <string_view>

namespace hearthpanel::resource::minecraft_log {

// The weight, in thousandths, that the Accept value gives the media type ("text/plain"): that of
// the most specific range matching it (the type itself, then "text/*", then "*/*"), 0 when none
// does. Parameters other than the weight do not take part; an element whose weight does not
// parse is left out.
int AcceptWeight(std::string_view accept, std::string_view type);

}  // namespace hearthpanel::resource::minecraft_log
