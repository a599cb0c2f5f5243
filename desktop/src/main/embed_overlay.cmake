# Writes OUT, a C++ file whose `overlay_script()` is the text of IN (the
# overlay script) byte for byte, as a raw string literal.
#   cmake -DIN=overlay.js -DOUT=overlay_script.cpp -P embed_overlay.cmake
file(READ ${IN} text)
set(close ")qvl_overlay\"")
string(FIND "${text}" "${close}" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's closing sequence ${close}")
endif()
set(out "// Generated from desktop/web/overlay/overlay.js by embed_overlay.cmake.\n")
string(APPEND out "#include \"desktop/src/main/overlay.h\"\n\n")
string(APPEND out "namespace qvl::desktop {\n\n")
string(APPEND out "std::string_view overlay_script() {\n")
string(APPEND out "  static constexpr std::string_view kScript = R\"qvl_overlay(${text}${close};\n")
string(APPEND out "  return kScript;\n}\n\n}  // namespace qvl::desktop\n")
file(WRITE ${OUT} "${out}")
