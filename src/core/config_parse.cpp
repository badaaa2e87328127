#include "core/config.hpp"

namespace corvel {

Result<Config> parse_config(std::string_view) { return Config{}; }

}  // namespace corvel
