# The toolkit's own faces, DejaVu Sans and DejaVu Sans Mono, compiled into a
# target as byte arrays generated from Debian's font files (fonts-dejavu-core)
# at build time. Included by the Linux and the Windows build.
set(KELVARET_DEJAVU_DIR /usr/share/fonts/truetype/dejavu CACHE PATH "folder of DejaVuSans.ttf and DejaVuSansMono.ttf")
set(KELVARET_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed-file.cmake)

function(kelvaret_embed_faces target)
  foreach(face "DejaVuSans.ttf:embedded_dejavu_sans" "DejaVuSansMono.ttf:embedded_dejavu_sans_mono")
    string(REPLACE ":" ";" parts ${face})
    list(GET parts 0 file)
    list(GET parts 1 function)
    set(input ${KELVARET_DEJAVU_DIR}/${file})
    if(NOT EXISTS ${input})
      message(FATAL_ERROR "${input} is missing (fonts-dejavu-core)")
    endif()
    set(output ${CMAKE_BINARY_DIR}/generated/${function}.cpp)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DFUNCTION=${function}
        -DHEADER=theme/embedded_faces.hpp -P ${KELVARET_EMBED_SCRIPT}
      DEPENDS ${input} ${KELVARET_EMBED_SCRIPT}
      COMMENT "Building ${file} into the program")
    target_sources(${target} PRIVATE ${output})
  endforeach()
endfunction()
