# The modem object, HIF dispatch and the state machine (ccci_modem.cpp is listed with the IPC sources).
list(APPEND TARVEX_IPC_SOURCES
  SharedCode/ext_drv/ccci/eccci/ccci_hif.cpp
  SharedCode/ext_drv/ccci/eccci/cldma_reg.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_hif_cldma.cpp
  SharedCode/PCIE/platform/R5X/75/zel_mhccif_hif.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_fsm.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_fsm_routine.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_fsm_ee.cpp
)
