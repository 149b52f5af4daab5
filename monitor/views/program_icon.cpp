#include "monitor/views/program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zelmor::monitor::views {

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    double unit = size / 16.0;
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0.5 * unit, 0.5 * unit, 15 * unit, 15 * unit), 3 * unit,
                            3 * unit);
    // A heartbeat line across the square.
    QPainterPath beat;
    beat.moveTo(2 * unit, 9 * unit);
    beat.lineTo(5 * unit, 9 * unit);
    beat.lineTo(7 * unit, 4 * unit);
    beat.lineTo(9 * unit, 12 * unit);
    beat.lineTo(11 * unit, 8 * unit);
    beat.lineTo(14 * unit, 8 * unit);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 1.5 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(beat);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace zelmor::monitor::views
