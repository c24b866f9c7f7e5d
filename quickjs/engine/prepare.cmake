# Copies the engine sources that the module needs into the build tree and applies our patches.
#   cmake -DSRC=<unpacked sources> -DDST=<build folder> -DPATCHES=<folder> -DPATCH=<patch program> -P prepare.cmake
set(files cutils.c cutils.h libbf.c libbf.h libregexp.c libregexp.h libregexp-opcode.h
    libunicode.c libunicode.h libunicode-table.h list.h quickjs.c quickjs.h quickjs-atom.h
    quickjs-libc.c quickjs-libc.h quickjs-opcode.h VERSION tests/bjson.c)
file(REMOVE_RECURSE ${DST})
foreach(f ${files})
  get_filename_component(dir ${f} DIRECTORY)
  file(COPY ${SRC}/${f} DESTINATION ${DST}/${dir})
endforeach()
file(GLOB patches ${PATCHES}/*.patch)
foreach(p ${patches})
  execute_process(COMMAND ${PATCH} -s -p1 -d ${DST} -i ${p} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "applying ${p} failed")
  endif()
endforeach()
