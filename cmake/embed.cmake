# Writes a C++ source that holds a file's bytes as one NUL-ended char
# array, so a page's style sheet and script stay files of their own and
# still travel inside the program.
#   cmake -DIN=file -DOUT=source.cpp -DNAME=symbol -P embed.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT}.tmp "// Made from ${IN} at build time.\nextern const char ${NAME}[];\nconst char ${NAME}[] = {\n  ${body}0};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
