# cmake -DTEXT=<text> -DFILE=<file> -P append_text.cmake: appends the text to the file.
file(APPEND "${FILE}" "${TEXT}")
