# The peer parser: Node's http-parser from Debian's libhttp-parser-dev.
find_path(HTTP_PARSER_INCLUDE http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIB http_parser REQUIRED)
target_include_directories(${name} PRIVATE ${HTTP_PARSER_INCLUDE})
target_link_libraries(${name} PRIVATE ${HTTP_PARSER_LIB})
