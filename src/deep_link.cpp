#include "deep_link.hpp"

namespace deep_link {

void on_deep_link_urls(shell::AppHandle&, const Json&) {}

}  // namespace deep_link
