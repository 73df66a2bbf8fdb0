# The demo install's content as a signed bundle: a demonstration key made once into the build
# folder (its private half never leaves it), the demo Engine folder bundled and signed with it,
# the bundle's manifest and signature written into the Engine folder, which is then what
# unpacking the bundle gives, and the key's public half trusted in Engine/keys/.
#   cmake -DTOOL=qorva-bundle -DENGINE=<demo>/Engine -DKEY_DIR=<build>/demo-key
#         -DBUNDLE=<build>/demo-content/demo.qorva-bundle -P make_demo_content.cmake
foreach(var TOOL ENGINE KEY_DIR BUNDLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_demo_content.cmake needs -D${var}=")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${status}\n${out}${err}")
  endif()
endfunction()

file(GLOB keys "${KEY_DIR}/*.demo.key")
if(NOT keys)
  set(fresh "${KEY_DIR}/fresh")
  file(REMOVE_RECURSE "${fresh}")
  run("${TOOL}" keygen "${fresh}")
  file(GLOB made "${fresh}/*.key")
  get_filename_component(id "${made}" NAME_WE)
  file(RENAME "${fresh}/${id}.key" "${KEY_DIR}/${id}.demo.key")
  file(RENAME "${fresh}/${id}.pub" "${KEY_DIR}/${id}.demo.pub")
  file(REMOVE_RECURSE "${fresh}")
  set(keys "${KEY_DIR}/${id}.demo.key")
endif()
list(GET keys 0 key)
string(REGEX REPLACE "\\.key$" ".pub" public "${key}")

file(REMOVE_RECURSE "${ENGINE}/keys")
file(REMOVE "${ENGINE}/manifest.json" "${ENGINE}/manifest.sig" "${BUNDLE}")
get_filename_component(bundle_dir "${BUNDLE}" DIRECTORY)
file(MAKE_DIRECTORY "${bundle_dir}")
run("${TOOL}" build --key "${key}" --content-version 1 "${ENGINE}" "${BUNDLE}")

set(head "${bundle_dir}/head")
file(REMOVE_RECURSE "${head}")
file(ARCHIVE_EXTRACT INPUT "${BUNDLE}" DESTINATION "${head}" PATTERNS manifest.json manifest.sig)
file(COPY "${head}/manifest.json" "${head}/manifest.sig" DESTINATION "${ENGINE}")
file(REMOVE_RECURSE "${head}")
file(COPY "${public}" DESTINATION "${ENGINE}/keys")
