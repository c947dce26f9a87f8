add_compile_options(-Wall -Wextra)
if(QUORVIK_WERROR)
  add_compile_options(-Werror)
endif()
