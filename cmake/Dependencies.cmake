# Libraries from Debian bookworm; scripts/setup installs them.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url system)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(pugixml REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

set(NIMBREL_DEPENDENCIES
  Threads::Threads
  Boost::headers Boost::url Boost::system
  CURL::libcurl
  nlohmann_json::nlohmann_json
  yaml-cpp
  OpenSSL::SSL OpenSSL::Crypto
  fmt::fmt
  CLI11::CLI11
  pugixml::pugixml
  PkgConfig::RE2)
