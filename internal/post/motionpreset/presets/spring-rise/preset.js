// "spring-rise": each display unit springs up from below into place as it starts, the unit
// being spoken takes the highlight colour, and a cue fades out over its last moments.
// Drawing is a pure function of t, so frames render identically in any order.
(function () {
  'use strict';
  var ID = 'spring-rise';
  var FPS = 60;
  var SPRING_FRAMES = 45;
  var FADE_OUT = 0.15;

  function num(v, fallback) {
    var n = Number(v);
    return isFinite(n) ? n : fallback;
  }

  function clamp(v, lo, hi) {
    return Math.min(hi, Math.max(lo, v));
  }

  // Positions of a spring pulled from 0 to 1, at 60 steps per second; the last
  // sample is exactly 1 so every unit settles.
  function samples(common, stiffness, damping) {
    if (common && typeof common.springSamples === 'function') {
      return common.springSamples(stiffness, damping, SPRING_FRAMES);
    }
    var out = [];
    var x = 0;
    var v = 0;
    var dt = 1 / FPS;
    for (var i = 0; i < SPRING_FRAMES; i++) {
      v += (-stiffness * (x - 1) - damping * v) * dt;
      x += v * dt;
      out.push(x);
    }
    out[out.length - 1] = 1;
    return out;
  }

  function styleBox(common, box, style, fontFamily) {
    if (common && typeof common.applyStyle === 'function') {
      common.applyStyle(box, style, fontFamily);
      return;
    }
    var size = Math.max(1, num(style.size, 64));
    var em = num(style.emRatio, 1) > 0 ? num(style.emRatio, 1) : 1;
    box.style.fontFamily = fontFamily;
    box.style.fontSize = size * em + 'px';
    box.style.lineHeight = size + 'px';
    box.style.fontWeight = String(style.fontWeight || 400);
    box.style.color = style.color || '#ffffff';
    if (style.bgColor) {
      box.style.background = style.bgColor;
      box.style.padding = '0.1em 0.35em';
      box.style.borderRadius = '0.2em';
    }
  }

  function mount(root, ctx) {
    var common = window.__MOTION_COMMON__ || {};
    var style = ctx.style || {};
    var params = ctx.params || {};
    var curve = samples(common, num(params.stiffness, 170), num(params.damping, 14));
    var rise = num(params.rise, 0.6);
    var highlight = params.highlight !== false;
    var color = style.color || '#ffffff';
    var hot = style.highlightColor || '#ffe066';

    var cues = (ctx.cues || []).map(function (cue) {
      var outer = document.createElement('div');
      outer.style.cssText =
        'position:absolute;inset:0;display:flex;box-sizing:border-box;' +
        'align-items:var(--post-align,flex-end);justify-content:var(--post-justify,center);' +
        'padding:var(--post-pt,0) var(--post-pr,0) var(--post-pb,0) var(--post-pl,0);' +
        'text-align:var(--post-text-align,center);visibility:hidden;';
      var box = document.createElement('div');
      box.style.cssText = 'display:inline-flex;align-items:flex-end;gap:0;max-width:100%;white-space:pre;';
      styleBox(common, box, style, ctx.fontFamily || 'sans-serif');
      var units = (cue.units && cue.units.length ? cue.units : [{ text: cue.text, start: cue.start, end: cue.end }])
        .map(function (unit) {
          var span = document.createElement('span');
          span.textContent = unit.text;
          span.style.display = 'inline-block';
          span.style.transformOrigin = '50% 100%';
          span.style.willChange = 'transform, opacity';
          box.appendChild(span);
          return { unit: unit, span: span };
        });
      outer.appendChild(box);
      root.appendChild(outer);
      return { cue: cue, outer: outer, units: units };
    });

    function seek(t) {
      cues.forEach(function (c) {
        var visible = t >= c.cue.start && t < c.cue.end;
        c.outer.style.visibility = visible ? 'visible' : 'hidden';
        if (!visible) return;
        var fade = clamp((c.cue.end - t) / FADE_OUT, 0, 1);
        c.outer.style.opacity = String(fade);
        c.units.forEach(function (u) {
          var since = t - u.unit.start;
          if (since < 0) {
            u.span.style.opacity = '0';
            u.span.style.transform = 'translateY(' + rise + 'em)';
            return;
          }
          var p = curve[Math.min(curve.length - 1, Math.floor(since * FPS))];
          u.span.style.opacity = String(clamp(p * 1.4, 0, 1));
          u.span.style.transform = 'translateY(' + ((1 - p) * rise).toFixed(4) + 'em)';
          var speaking = highlight && t >= u.unit.start && t < u.unit.end;
          u.span.style.color = speaking ? hot : color;
        });
      });
    }

    function destroy() {
      cues.forEach(function (c) {
        if (c.outer.parentNode) c.outer.parentNode.removeChild(c.outer);
      });
      cues = [];
    }

    return { seek: seek, destroy: destroy };
  }

  window.__MOTION_SUBTITLES__ = window.__MOTION_SUBTITLES__ || {};
  window.__MOTION_SUBTITLES__[ID] = { mount: mount };
})();
