# Writes a C++ source file that defines a string constant holding the bytes of a text file, so
# that a file kept in the tree is also what the binary carries, with no copy to keep in step.
#   cmake -DIN=text-file -DOUT=source.cpp -DNAMESPACE=ns -DNAME=kConstant -P embed_text.cmake
file(READ "${IN}" hex HEX)
# Sixteen bytes to a line (CMake's expressions have no repeat counts: 32 dots are 16 bytes).
string(REGEX REPLACE "(................................)" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
file(WRITE "${OUT}.new"
  "// Generated from ${IN} by embed_text.cmake; edit that file instead.\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char *const ${NAME};\n"
  "namespace {\n"
  "const char text[] = {\n    ${bytes}0x00};\n"
  "}\n"
  "const char *const ${NAME} = text;\n"
  "}\n")
file(RENAME "${OUT}.new" "${OUT}")
