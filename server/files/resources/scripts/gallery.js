/*
 * Fendrel's picture view, loaded by the page script (customer.js) only on a
 * listing page that lists pictures or videos.
 *
 * A switch in the toolbar turns the folder's pictures and videos into a grid
 * of square tiles (thumbnails from "?thumb", loaded lazily) below the rows of
 * folders and other files, and back. The grid is the default where pictures
 * and videos outnumber the other entries; the visitor's choice is kept in
 * localStorage. A picture opens full screen in PhotoSwipe (showing
 * "?preview", swiping or arrow keys through the folder's pictures, a button
 * for the original); a video opens in the browser's own player. The back
 * button and Esc close either. When the server answers "?thumb" with 404
 * (thumbnails are off) the page stays a list.
 *
 * Texts come from the page script's table (window.fendrel.texts).
 */
(function (window, document) {
  'use strict';

  var fendrel = window.fendrel;
  var $ = window.jQuery;
  if (!fendrel || !$)
    return;
  var texts = fendrel.texts;

  var viewKey = 'fendrel.view';
  var tileSide = 320;
  var previewSide = 2048;

  var css = [
    '#fx-grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(150px, 1fr));',
    '  gap: 6px; margin: 6px 0 10px; text-align: left; }',
    '#fx-grid .fx-tile { display: block; min-width: 0; color: #333; text-decoration: none;',
    '  position: relative; }',
    '#fx-grid .fx-tile img { display: block; width: 100%; height: auto; aspect-ratio: 1 / 1;',
    '  object-fit: cover; background: #eee; }',
    '#fx-grid .fx-tile .fx-name { display: block; overflow: hidden; white-space: nowrap;',
    '  text-overflow: ellipsis; font-size: 13px; line-height: 20px; }',
    // A play mark on video tiles: a white triangle in a dark circle.
    '#fx-grid .fx-video::before { content: ""; position: absolute; left: 50%; top: 0;',
    '  margin: calc(50% - 18px) 0 0 -18px; width: 36px; height: 36px; border-radius: 50%;',
    '  background: rgba(0,0,0,.55); }',
    '#fx-grid .fx-video::after { content: ""; position: absolute; left: 50%; top: 0;',
    '  margin: calc(50% - 9px) 0 0 -5px; border-style: solid; border-width: 9px 0 9px 15px;',
    '  border-color: transparent transparent transparent #fff; }',
    '#fx-grid .fx-failed img { visibility: hidden; }',
    'tr.fx-in-grid { display: none !important; }',
    '#fx-player { position: fixed; left: 0; top: 0; right: 0; bottom: 0; z-index: 100000;',
    '  background: #000; display: flex; align-items: center; justify-content: center; }',
    '#fx-player video { max-width: 100%; max-height: 100%; }',
    '#fx-player .fx-close, .pswp__button--fx-download { position: absolute; }',
    '#fx-player .fx-close { top: 8px; right: 8px; width: 44px; height: 44px; font-size: 28px;',
    '  line-height: 44px; color: #fff; background: rgba(0,0,0,.4); border: 0; border-radius: 22px;',
    '  cursor: pointer; }',
    '.pswp__button--fx-download { position: static; display: flex; align-items: center;',
    '  justify-content: center; color: #fff; font-size: 14px; width: auto; padding: 0 10px;',
    '  text-decoration: none; }',
    '@media (max-width: ' + fendrel.phoneWidth + 'px) {',
    '  #fx-grid { grid-template-columns: repeat(3, 1fr); gap: 3px; padding: 0 3px; }',
    '  #fx-grid .fx-tile .fx-name { font-size: 12px; padding: 0 2px; }',
    '}'
  ].join('\n');

  var gallery = {};
  fendrel.gallery = gallery;

  // The rows of the listing that are files, with what they are.
  gallery.entries = function entries() {
    var found = [];
    $('table.file-content tr').each(function () {
      var $cells = $(this).children('td');
      if ($cells.length !== 4 || $(this).hasClass('header'))
        return;
      var $link = $cells.eq(0).find('a').first();
      var href = $link.attr('href');
      if (!href)
        return;
      var folder = $.trim($cells.eq(2).text()) === 'Folder';
      var name = $.trim($link.text());
      var kind = folder ? 'folder' : fendrel.mediaKind(name) || 'other';
      found.push({ row: this, href: href, name: name, kind: kind });
    });
    return found;
  };

  gallery.storedView = function storedView() {
    try {
      return window.localStorage.getItem(viewKey);
    } catch (e) {
      return null;
    }
  };

  gallery.storeView = function storeView(view) {
    try {
      window.localStorage.setItem(viewKey, view);
    } catch (e) {
      // Private browsing: the choice lasts this page only.
    }
  };

  gallery.start = function start() {
    var all = gallery.entries();
    var media = $.grep(all, function (e) { return e.kind === 'picture' || e.kind === 'video'; });
    if (!media.length)
      return;
    var style = document.createElement('style');
    style.id = 'fx-gallery-style';
    style.appendChild(document.createTextNode(css));
    (document.head || document.getElementsByTagName('head')[0]).appendChild(style);

    gallery.media = media;
    gallery.pictures = $.grep(media, function (e) { return e.kind === 'picture'; });
    var stored = gallery.storedView();
    var grid = stored ? stored === 'grid' : media.length > all.length - media.length;

    var $switch = $('<a href="#" id="fx-view"></a>');
    $switch.on('click', function (event) {
      event.preventDefault();
      var toGrid = !gallery.showing;
      gallery.storeView(toGrid ? 'grid' : 'list');
      gallery.show(toGrid);
    });
    fendrel.addControl($switch);
    gallery.show(grid);

    // Thumbnails off: 404 for any of them. The page goes back to a list.
    var probe = new window.XMLHttpRequest();
    probe.open('HEAD', media[0].href + '?thumb');
    probe.onload = function () {
      if (probe.status === 404)
        fendrel.safely(gallery.withdraw);
    };
    probe.send();
  };

  gallery.withdraw = function withdraw() {
    gallery.show(false);
    $('#fx-view').remove();
    if (!fendrel.toolbar().children('.fx-control').length)
      fendrel.toolbar().removeClass('fx-filled');
  };

  gallery.show = function show(grid) {
    gallery.showing = grid;
    $('#fx-view').text(grid ? texts.listView : texts.gridView);
    if (!grid) {
      $('#fx-grid').hide();
      $('tr.fx-in-grid').removeClass('fx-in-grid');
      return;
    }
    if (!$('#fx-grid').length)
      gallery.build();
    $('#fx-grid').show();
    $.each(gallery.media, function (i, entry) { $(entry.row).addClass('fx-in-grid'); });
    if (gallery.pictures.length)
      gallery.loadViewer(function () {});
  };

  // One tile per picture or video, in the listing's order.
  gallery.build = function build() {
    var $grid = $('<div id="fx-grid"></div>');
    $.each(gallery.media, function (i, entry) {
      var $tile = $('<a class="fx-tile"></a>').attr('href', entry.href)
        .addClass(entry.kind === 'video' ? 'fx-video' : 'fx-picture');
      var img = document.createElement('img');
      img.setAttribute('loading', 'lazy');
      img.setAttribute('decoding', 'async');
      img.width = tileSide;
      img.height = tileSide;
      img.alt = '';
      img.onerror = function () { $tile.addClass('fx-failed'); };
      img.src = entry.href + '?thumb';
      entry.img = img;
      $tile.append(img).append($('<span class="fx-name"></span>').text(entry.name));
      $tile.on('click', function (event) {
        // A new tab or a download keeps its usual meaning.
        if (event.ctrlKey || event.metaKey || event.shiftKey || event.button)
          return;
        event.preventDefault();
        fendrel.safely(function () {
          if (entry.kind === 'video')
            gallery.play(entry);
          else
            gallery.open(entry);
        });
      });
      $grid.append($tile);
    });
    $('table.file-content').first().after($grid);
  };

  // PhotoSwipe and its style sheet, once, from the embedded resources.
  gallery.loadViewer = function loadViewer(done) {
    if (window.PhotoSwipe)
      return done();
    (gallery.viewerWaiting = gallery.viewerWaiting || []).push(done);
    if (gallery.viewerWaiting.length > 1)
      return undefined;
    var link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = '/_internal_/styles/photoswipe.css';
    document.getElementsByTagName('head')[0].appendChild(link);
    var script = document.createElement('script');
    script.src = '/_internal_/scripts/photoswipe.umd.min.js';
    script.onload = function () {
      var waiting = gallery.viewerWaiting;
      gallery.viewerWaiting = [];
      $.each(waiting, function (i, fn) { fendrel.safely(fn); });
    };
    document.getElementsByTagName('head')[0].appendChild(script);
    return undefined;
  };

  // The size a preview will have, from its thumbnail: the same when the
  // thumbnail was not shrunk, else at most previewSide; corrected on load.
  function guessedSize(entry) {
    var w = entry.img && entry.img.naturalWidth;
    var h = entry.img && entry.img.naturalHeight;
    if (!w || !h)
      return { width: previewSide, height: previewSide };
    if (Math.max(w, h) < tileSide)
      return { width: w, height: h };
    var scale = previewSide / Math.max(w, h);
    return { width: Math.round(w * scale), height: Math.round(h * scale) };
  }

  // Leaving the viewer or the player through the browser's back button.
  function closeOnBack(close) {
    window.history.pushState({ fendrelViewer: true }, '');
    var onPop = function () {
      $(window).off('popstate', onPop);
      gallery.closeByBack = true;
      close();
      gallery.closeByBack = false;
    };
    $(window).on('popstate', onPop);
    return function closedOtherwise() {
      $(window).off('popstate', onPop);
      if (!gallery.closeByBack && window.history.state && window.history.state.fendrelViewer)
        window.history.back();
    };
  }

  gallery.open = function open(entry) {
    gallery.loadViewer(function () {
      var items = $.map(gallery.pictures, function (picture) {
        var size = guessedSize(picture);
        return {
          src: picture.href + '?preview',
          msrc: picture.href + '?thumb',
          width: size.width,
          height: size.height,
          alt: picture.name,
          original: picture.href,
          element: picture.img
        };
      });
      var pswp = new window.PhotoSwipe({
        dataSource: items,
        index: $.inArray(entry, gallery.pictures),
        bgOpacity: 1,
        wheelToZoom: true,
        closeTitle: texts.close,
        zoomTitle: texts.zoom,
        arrowPrevTitle: texts.previous,
        arrowNextTitle: texts.next,
        errorMsg: texts.pictureFailed,
        indexIndicatorSep: ' / '
      });
      pswp.on('uiRegister', function () {
        pswp.ui.registerElement({
          name: 'fx-download',
          order: 8,
          isButton: true,
          tagName: 'a',
          title: texts.download,
          html: texts.download,
          onInit: function (el) {
            el.setAttribute('download', '');
            var update = function () {
              if (pswp.currSlide)
                el.href = pswp.currSlide.data.original;
            };
            pswp.on('change', update);
            pswp.on('afterInit', update);
            update();
          }
        });
      });
      // The real size of each preview, once it is there.
      pswp.on('loadComplete', function (event) {
        var content = event.content;
        var img = content.element;
        if (!img || !img.naturalWidth || content.width === img.naturalWidth)
          return;
        content.data.width = content.width = img.naturalWidth;
        content.data.height = content.height = img.naturalHeight;
        var slide = event.slide || content.slide;
        if (slide) {
          slide.width = content.width;
          slide.height = content.height;
          slide.resize();
          slide.updateContentSize(true);
        }
      });
      var closed = null;
      pswp.on('destroy', function () {
        gallery.viewer = null;
        if (closed)
          closed();
      });
      pswp.init();
      gallery.viewer = pswp;
      closed = closeOnBack(function () { pswp.close(); });
    });
  };

  // The browser's own player, full screen, the preview as its poster.
  gallery.play = function play(entry) {
    var $player = $('<div id="fx-player"></div>');
    var video = document.createElement('video');
    video.controls = true;
    video.setAttribute('playsinline', '');
    video.autoplay = true;
    video.poster = entry.href + '?preview';
    video.src = entry.href;
    var $close = $('<button type="button" class="fx-close">&times;</button>').attr('title', texts.close);
    $player.append(video).append($close);
    $('body').append($player);
    var closed = null;
    var close = function () {
      $(document).off('keydown', onKey);
      video.pause();
      video.removeAttribute('src');
      $player.remove();
      if (closed)
        closed();
    };
    var onKey = function (event) {
      if (event.key === 'Escape' || event.keyCode === 27)
        close();
    };
    $close.on('click', close);
    $(document).on('keydown', onKey);
    closed = closeOnBack(close);
    gallery.player = $player;
  };

  fendrel.safely(gallery.start);
})(window, document);
