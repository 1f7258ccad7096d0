# The port proxy and port types, and the port files' side of the SIO bridge (relative to CcciIpcLib/).
list(APPEND TARVEX_IPC_SOURCES
  SharedCode/ext_drv/ccci/eccci/ccci_port.cpp
  SharedCode/ext_drv/ccci/eccci/port_char.cpp
  SharedCode/ext_drv/ccci/eccci/port_sys.cpp
  ipc_sio.cpp
)
