# Turns a text file into a C++ source that defines `extern const std::string_view SYMBOL`.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
string(LENGTH "${content}" hex_length)
math(EXPR length "${hex_length} / 2")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace inkfold {\nstatic const char data[] = {${bytes} 0};\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}(data, ${length});\n}\n")
