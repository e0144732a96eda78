/* The play-feel benchmark's probe: clicks with XTest and watches the screen
 * with XDamage on the root window, everything on one monotonic clock.
 *
 *   probe X Y SECONDS [--own-window]
 *
 * Moves the pointer to (X, Y), then for SECONDS clicks about every 400 ms
 * (jittered, so clicks fall anywhere in a frame) and times each press to the
 * first damage after which the pixel at (X, Y) has changed colour. Every
 * damaged rectangle on the screen is summed the whole time. With
 * --own-window it shows a plain Xlib window over the whole screen that fills
 * itself with the other colour on each button press: the measurement's own
 * floor. Prints "click MS" per click, "missed" for a click not answered within
 * 1 s, then "damage_px N", "damage_rects N" and "seconds S". */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static Display *dpy;
static int damage_event;
static long long damage_px, damage_rects;
static Window own;
static GC own_gc;
static int own_swapped;
static unsigned long own_colors[2];

static unsigned long pixel_at(int x, int y) {
  XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return p;
}

static void own_fill(void) {
  XSetForeground(dpy, own_gc, own_colors[own_swapped]);
  XFillRectangle(dpy, own, own_gc, 0, 0, 10000, 10000);
  XFlush(dpy);
}

/* Handles the events there are; returns 1 when a damage covered (x, y). */
static int drain(int x, int y) {
  int hit = 0;
  while (XPending(dpy)) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == damage_event + XDamageNotify) {
      XDamageNotifyEvent *d = (XDamageNotifyEvent *)&e;
      damage_px += (long long)d->area.width * d->area.height;
      damage_rects++;
      if (x >= d->area.x && x < d->area.x + d->area.width && y >= d->area.y && y < d->area.y + d->area.height) hit = 1;
    } else if (own && e.type == ButtonPress) {
      own_swapped = !own_swapped;
      own_fill();
    } else if (own && e.type == Expose) {
      own_fill();
    }
  }
  return hit;
}

static void wait_events(double until) {
  double left = until - now_ms();
  if (left <= 0 || XPending(dpy)) return;
  struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
  poll(&p, 1, left < 1 ? 1 : (int)left);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: probe X Y SECONDS [--own-window]\n");
    return 2;
  }
  const int x = atoi(argv[1]), y = atoi(argv[2]);
  const double seconds = atof(argv[3]);
  dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "probe: cannot open the display\n");
    return 1;
  }
  int error_base, test_event, test_error, major, minor;
  if (!XDamageQueryExtension(dpy, &damage_event, &error_base) ||
      !XTestQueryExtension(dpy, &test_event, &test_error, &major, &minor)) {
    fprintf(stderr, "probe: the X server lacks DAMAGE or XTEST\n");
    return 1;
  }
  Window root = DefaultRootWindow(dpy);
  if (argc > 4 && !strcmp(argv[4], "--own-window")) {
    const int screen = DefaultScreen(dpy);
    own_colors[0] = 0x1060c0;
    own_colors[1] = 0xc06010;
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.background_pixel = own_colors[0];
    a.event_mask = ButtonPressMask | ExposureMask;
    own = XCreateWindow(dpy, root, 0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen), 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    own_gc = XCreateGC(dpy, own, 0, NULL);
    XMapRaised(dpy, own);
    XSync(dpy, False);
    const double shown = now_ms() + 500;
    while (now_ms() < shown) {
      drain(-1, -1);
      wait_events(shown);
    }
  }
  XDamageCreate(dpy, root, XDamageReportRawRectangles);
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XSync(dpy, False);
  srand((unsigned)now_ms());
  const double begin = now_ms(), end = begin + seconds * 1000;
  damage_px = damage_rects = 0;
  while (now_ms() < end - 1000) {
    const double next = now_ms() + 300 + rand() % 200;
    while (now_ms() < next) {
      drain(-1, -1);
      wait_events(next);
    }
    const unsigned long before = pixel_at(x, y);
    const double pressed = now_ms();
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XFlush(dpy);
    double answered = -1;
    while (now_ms() < pressed + 1000) {
      if (drain(x, y) && pixel_at(x, y) != before) {
        answered = now_ms();
        break;
      }
      wait_events(pressed + 1000);
    }
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XFlush(dpy);
    if (answered < 0)
      printf("missed\n");
    else
      printf("click %.3f\n", answered - pressed);
    fflush(stdout);
  }
  while (now_ms() < end) {
    drain(-1, -1);
    wait_events(end);
  }
  drain(-1, -1);
  printf("damage_px %lld\ndamage_rects %lld\nseconds %.3f\n", damage_px, damage_rects, (now_ms() - begin) / 1000);
  XCloseDisplay(dpy);
  return 0;
}
