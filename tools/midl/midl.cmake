# The build step that runs midl; included by every folder that compiles .idl files.
#
# varnick_idl(TARGET FILE.idl [DEPENDS lib...])
# Compiles FILE.idl into ${PROJECT_BINARY_DIR}/generated/<base>.h, <base>_i.cpp
# and <base>_p.cpp and builds them as the static library TARGET, where <base>
# is the file name without ".idl". Imports are looked up beside FILE.idl.
function(varnick_idl target idl)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_filename_component(idl_path ${idl} ABSOLUTE)
  get_filename_component(base ${idl} NAME_WE)
  get_filename_component(idl_dir ${idl_path} DIRECTORY)
  set(out ${PROJECT_BINARY_DIR}/generated)
  file(GLOB idl_siblings ${idl_dir}/*.idl)
  add_custom_command(
    OUTPUT ${out}/${base}.h ${out}/${base}_i.cpp ${out}/${base}_p.cpp
    COMMAND midl -I ${idl_dir} --out ${out} --name ${base} ${idl_path}
    DEPENDS midl ${idl_path} ${idl_siblings}
    COMMENT "midl ${base}.idl"
    VERBATIM)
  varnick_library(${target}
    SOURCES ${out}/${base}_i.cpp ${out}/${base}_p.cpp ${out}/${base}.h
    DEPENDS platform_com ${ARG_DEPENDS})
endfunction()
