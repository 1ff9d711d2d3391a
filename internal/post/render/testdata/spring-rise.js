// A spring-rise motion preset as the scene runtime expects one: each display unit rises
// from below on a spring as its time comes, and the cue fades out at its end.
(function () {
  var C = window.__MOTION_COMMON__;
  window.__MOTION_SUBTITLES__["spring-rise"] = {
    mount: function (root, ctx) {
      var p = ctx.params || {};
      var spring = C.springSamples(Number(p.stiffness) || 170, Number(p.damping) || 14, 40);
      var rise = Number(p.rise) || 80;
      var cues = (ctx.cues || []).map(function (cue) {
        var c = C.createCue(root, cue, ctx);
        c.outer.style.visibility = "hidden";
        return c;
      });
      return {
        seek: function (t) {
          cues.forEach(function (c) {
            var on = t >= c.cue.start && t < c.cue.end;
            c.outer.style.visibility = on ? "visible" : "hidden";
            if (!on) return;
            c.units.forEach(function (u) {
              var k = Math.floor((t - u.unit.start) * 60);
              var x = k < 0 ? 0 : k >= spring.length ? 1 : spring[k];
              u.el.style.opacity = String(C.clamp(x, 0, 1));
              u.el.style.transform = "translateY(" + (1 - x) * rise + "px)";
            });
          });
        },
        destroy: function () {
          cues.forEach(function (c) { c.outer.remove(); });
        },
      };
    },
  };
})();
