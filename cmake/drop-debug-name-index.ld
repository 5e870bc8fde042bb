/* Linker script fragment of the test and benchmark programs (cmake/Modules.cmake):
   drops the name index GCC writes with split DWARF. INSERT keeps the default script. */
SECTIONS
{
  /DISCARD/ : { *(.debug_gnu_pubnames) *(.debug_gnu_pubtypes) }
}
INSERT BEFORE .debug_info;
