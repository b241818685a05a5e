# report_embed_layouts(<target> <file>...): compiles report layout files into <target>. For each file
# "<stem>.layout.json" (or "<stem>.json") it generates "<stem>_layout.h" declaring
# `inline constexpr platform::report::EmbeddedLayout platform::report::layouts::<stem>`; the target gets the folder on its
# include path. Editing a layout file re-runs the configuration.
function(report_embed_layouts target)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/report_layouts)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    get_filename_component(fname ${abs} NAME)
    string(REGEX REPLACE "(\\.layout)?\\.json$" "" stem "${fname}")
    file(READ ${abs} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
           "\\1\n" bytes "${bytes}")
    file(CONFIGURE OUTPUT ${outdir}/${stem}_layout.h CONTENT
"// Generated from ${fname} by report_embed_layouts(); do not edit.
#pragma once
#include \"platform/report/layout.h\"
namespace platform::report::layouts {
inline constexpr unsigned char ${stem}_data[] = {
${bytes}};
inline constexpr EmbeddedLayout ${stem}{\"${stem}\", ${stem}_data, ${size}};
}  // namespace platform::report::layouts
" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
  endforeach()
  target_include_directories(${target} PRIVATE ${outdir})
endfunction()
