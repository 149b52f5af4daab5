#include "monitor/main_layout.h"

namespace zelmor::monitor {

MainLayout LayOutMainWindow(int width, int height, const MainControlSizes& sizes) {
  MainLayout layout;
  layout.list = {0, 0, width, height - sizes.status_bar_height - kBelowListHeight};
  int row = layout.list.height;
  layout.address = {0, row, width - kButtonRowWidth, sizes.address_height};
  layout.label = {layout.address.width, row, sizes.label_width, sizes.label_height};
  layout.stop = {layout.label.left + layout.label.width, row, sizes.stop_width, sizes.stop_height};
  layout.start = {width - sizes.start_width, row, sizes.start_width, sizes.start_height};
  int boxes = row + layout.address.height;
  int third = width / 3;
  layout.auto_run_sys = {0, boxes, third, sizes.row_height};
  layout.auto_run_srv = {layout.auto_run_sys.width, boxes, third, sizes.row_height};
  layout.edit = {layout.auto_run_srv.left + layout.auto_run_srv.width, boxes, third,
                 sizes.row_height};
  return layout;
}

}  // namespace zelmor::monitor
