# vq_text_lines(<file> <out>): the lines of <file> as a CMake list, one element per line,
# empty lines included. The characters that CMake's lists treat specially are replaced
# first: "\" by "<bs>", ";" by "<sc>", "[" by "<lb>" and "]" by "<rb>".
function(vq_text_lines file out)
  file(READ ${file} text)
  string(REPLACE "\\" "<bs>" text "${text}")
  string(REPLACE ";" "<sc>" text "${text}")
  string(REPLACE "[" "<lb>" text "${text}")
  string(REPLACE "]" "<rb>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
