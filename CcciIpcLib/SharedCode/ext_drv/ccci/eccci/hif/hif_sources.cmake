# The DPMAIF data-path engine: host interface and register driver.
list(APPEND TARVEX_IPC_SOURCES
  SharedCode/ext_drv/ccci/eccci/hif/ccci_hw_driver/dpmaif_drv.cpp
  SharedCode/ext_drv/ccci/eccci/hif/dpmaif_bat.cpp
  SharedCode/ext_drv/ccci/eccci/hif/dpmaif_rx.cpp
  SharedCode/ext_drv/ccci/eccci/hif/dpmaif_tx.cpp
  SharedCode/ext_drv/ccci/eccci/hif/dpmaif_hif.cpp
  SharedCode/ext_drv/ccci/eccci/hif/dpmaif_irq.cpp
)
