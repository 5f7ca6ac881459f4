# Peers for the JSON benchmark: nlohmann::json and RapidJSON (header-only Debian packages). Own
# main (ratio lines).
find_package(nlohmann_json 3 REQUIRED)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mcore benchmark::benchmark nlohmann_json::nlohmann_json)
target_include_directories(${name} PRIVATE ${RAPIDJSON_INCLUDE_DIR})
