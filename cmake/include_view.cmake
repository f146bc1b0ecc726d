# korvu_include_view(NAME VARIABLE [folder ...]): the include view NAME, a directory of links to the only
# project folders that its sources may include from ("image" is always there; a folder may be a path such as
# tests/fakes), made anew under the build tree; VARIABLE gets its path for the include path. korvu_stage()
# gives every stage its own; the builds by other compilers (the EFI test programs' clang build, the fuzz
# targets' own build) take theirs from here too. Used by modes.cmake and by tests/fuzz/clang, whose build
# has none of the compiler modes.
get_filename_component(KORVU_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

function(korvu_include_view name variable)
    set(view ${CMAKE_BINARY_DIR}/include-views/${name})
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view})
    set(folders ${ARGN} image)
    list(REMOVE_DUPLICATES folders)
    foreach(folder IN LISTS folders)
        if(NOT EXISTS ${KORVU_SOURCE_ROOT}/${folder})
            message(FATAL_ERROR "${name}: no folder '${folder}'")
        endif()
        get_filename_component(parent ${view}/${folder} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${KORVU_SOURCE_ROOT}/${folder} ${view}/${folder} SYMBOLIC)
    endforeach()
    set(${variable} ${view} PARENT_SCOPE)
endfunction()
