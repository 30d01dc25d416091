# The programs' text tables: rcgen (a host tool) checks each table file and turns it into a C++
# source that defines the rows; each table becomes a small static library.
add_executable(rcgen ${PROJECT_SOURCE_DIR}/tools/rcgen.cpp)

function(osm_rc_table target table_name tsv)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND rcgen ${tsv} ${generated} ${table_name}
    DEPENDS rcgen ${tsv}
    COMMENT "Generating text table ${table_name} from ${tsv}"
    VERBATIM)
  add_library(${target} STATIC ${generated})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

osm_rc_table(rctable_client client ${CMAKE_CURRENT_SOURCE_DIR}/client/RcTable.tsv)
osm_rc_table(rctable_serverinit serverinit ${CMAKE_CURRENT_SOURCE_DIR}/serverinit/RcTable.tsv)
